#include "updater/syntax.h"
