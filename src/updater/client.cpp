#include "updater/client.h"
