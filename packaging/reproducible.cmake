# Given to CMake as CMAKE_PROJECT_INCLUDE by packaging/release and the Debian
# build: the compiler maps the source and build directories out of what it
# writes, so that where a release is built leaves no trace in its bytes. GCC
# and Clang know the flag; MSVC has its own ways, not used here.
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  add_compile_options("-ffile-prefix-map=${PROJECT_SOURCE_DIR}=." "-ffile-prefix-map=${PROJECT_BINARY_DIR}=.")
endif()
