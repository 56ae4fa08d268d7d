#include "updater/runner.h"
