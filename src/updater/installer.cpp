#include "updater/installer.h"
