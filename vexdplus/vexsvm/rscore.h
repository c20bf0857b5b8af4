// The core services the SVM engine builds on.
#pragma once

#include "inc/vexdev.h"
#include "inc/vexexcept.h"
#include "inc/vexvectors.h"
