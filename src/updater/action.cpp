#include "updater/action.h"
