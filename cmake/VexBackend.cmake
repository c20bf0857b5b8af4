# Backend selection. Every target that holds kernels calls vex_cuda_sources()
# on its .cu files and links vex::platform; the sources never know which
# backend they are built with.
#
#   cpu : .cu files compiled as C++ against cudahost/include (our own host
#         implementation of the CUDA APIs the system uses).
#   cuda: .cu files compiled by nvcc against the real toolkit (compile and
#         link only here: no machine of ours has a GPU).

if(VEX_BACKEND STREQUAL "cuda")
  if(NOT CMAKE_CUDA_ARCHITECTURES)
    set(CMAKE_CUDA_ARCHITECTURES 86)
  endif()
  enable_language(CUDA)
  set(CMAKE_CUDA_STANDARD 17)
  set(CMAKE_CUDA_STANDARD_REQUIRED ON)
  find_package(CUDAToolkit REQUIRED)
  add_library(vex_platform INTERFACE)
  target_link_libraries(vex_platform INTERFACE
    CUDA::cudart CUDA::cublas CUDA::cusparse CUDA::curand CUDA::cuda_driver)
  target_compile_definitions(vex_platform INTERFACE VEX_BACKEND_CUDA=1)
  add_library(vex::platform ALIAS vex_platform)
  function(vex_cuda_sources)
  endfunction()
elseif(VEX_BACKEND STREQUAL "cpu")
  # vex::platform is defined by cudahost/CMakeLists.txt
  function(vex_cuda_sources)
    set_source_files_properties(${ARGN} PROPERTIES LANGUAGE CXX COMPILE_OPTIONS "-xc++")
  endfunction()
else()
  message(FATAL_ERROR "VEX_BACKEND must be cpu or cuda, not '${VEX_BACKEND}'")
endif()

# vex_kernel_clones(<target>) or vex_kernel_clones(SOURCE <file>): on the
# cpu backend the target's (or the source file's) kernels are also compiled
# for AVX2 and AVX-512, the processor's widest bound when the library loads
# (cudahost/include/cudahost/qualifiers.h). Products and sums are not fused
# into multiply-adds, which the baseline x86-64 code has not: every clone
# computes what the baseline computes, to the bit.
function(vex_kernel_clones target)
  if(NOT VEX_BACKEND STREQUAL "cpu")
    return()
  endif()
  if(target STREQUAL "SOURCE")
    set_property(SOURCE ${ARGV1} APPEND PROPERTY COMPILE_DEFINITIONS CUDAHOST_KERNEL_CLONES)
    set_property(SOURCE ${ARGV1} APPEND PROPERTY COMPILE_OPTIONS -ffp-contract=off)
  else()
    target_compile_definitions(${target} PRIVATE CUDAHOST_KERNEL_CLONES)
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-ffp-contract=off>)
  endif()
endfunction()
