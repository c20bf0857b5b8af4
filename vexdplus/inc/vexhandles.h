// The shared library's process-wide cuBLAS and cuSPARSE handles, created by the
// load entry point, re-created on a device change and destroyed at unload.
// They exist in the shared library only: code linked into the command-line
// program must not refer to them.
#pragma once

#include <cublas_v2.h>
#include <cusparse.h>

extern cublasHandle_t gCuBlasHandle;
extern cusparseHandle_t gCuSparseHandle;
