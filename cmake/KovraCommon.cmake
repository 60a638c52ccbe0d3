# Shared helpers for the project's targets.

# Warnings (and -Werror) on the project's own targets only.
function(kovra_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(KOVRA_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# Compiled-in file version of the library (four 16-bit parts).
set(KOVRA_VERSION_DEFS
  KOVRA_VERSION_MAJOR=${PROJECT_VERSION_MAJOR}
  KOVRA_VERSION_MINOR=${PROJECT_VERSION_MINOR}
  KOVRA_VERSION_PATCH=${PROJECT_VERSION_PATCH}
  KOVRA_VERSION_TWEAK=${PROJECT_VERSION_TWEAK})

# kovra_sources(VAR DIR...): every .cpp/.c below the given folders (re-globbed at build).
function(kovra_sources out)
  set(all)
  foreach(dir IN LISTS ARGN)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS
      ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.c)
    list(APPEND all ${found})
  endforeach()
  set(${out} ${all} PARENT_SCOPE)
endfunction()
