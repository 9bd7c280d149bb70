#include "TVoxlin.h"
