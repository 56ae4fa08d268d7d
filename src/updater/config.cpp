#include "updater/config.h"
