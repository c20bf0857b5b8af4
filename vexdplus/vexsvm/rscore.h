// The core services the SVM engine builds on.
#pragma once

#include "vexdev.h"
#include "vexexcept.h"
#include "vexvectors.h"
