# Settings shared by the project's own targets, as target properties so that
# nothing leaks into a consumer's build.

# C++17 without extensions, and the compiler's warnings on.
function(kvadrat_use_project_settings target)
  # Named outright, so that the flag is there even where the compiler's default
  # would do: tools that read the compile commands (clang-tidy) see it too.
  set_target_properties(${target} PROPERTIES
    CXX_STANDARD 17
    CXX_STANDARD_REQUIRED ON
    CXX_EXTENSIONS OFF)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  endif()
  if(MINGW)
    # The same sources give the same .exe: no link time in its header.
    target_link_options(${target} PRIVATE LINKER:--no-insert-timestamp)
  endif()
endfunction()

# The version resource that Windows shows on the file's Properties page, made
# from project() and the copyright line.
function(kvadrat_add_version_resource target)
  enable_language(RC)
  configure_file("${PROJECT_SOURCE_DIR}/cmake/version.rc.in" "${PROJECT_BINARY_DIR}/version.rc" @ONLY)
  target_sources(${target} PRIVATE "${PROJECT_BINARY_DIR}/version.rc")
endfunction()

# One file that runs wherever it is copied: no C++ or C runtime to be found at
# start-up, and no dynamic loader binding libstdc++ at every start.
function(kvadrat_link_statically target)
  if(MSVC)
    set_target_properties(${target} PROPERTIES
      MSVC_RUNTIME_LIBRARY "MultiThreaded$<$<CONFIG:Debug>:Debug>")
  elseif(APPLE)
    message(STATUS "KVADRAT_STATIC: macOS links no static executables; building ${target} normally")
  else()
    target_link_options(${target} PRIVATE -static)
  endif()
endfunction()
