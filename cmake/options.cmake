# Warnings and sanitizers for our own code.
set(ORVANE_SANITIZE "" CACHE STRING "Sanitizer build: address (ASan+UBSan), thread (TSan) or empty")
set(ORVANE_WARNINGS -Wall -Wextra -Werror)

if(ORVANE_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(ORVANE_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT ORVANE_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ORVANE_SANITIZE must be address, thread or empty, not '${ORVANE_SANITIZE}'")
endif()

# The sanitizers bring their own allocator, so the node's allocation hooks
# are built only without them.
if(ORVANE_SANITIZE STREQUAL "")
  set(ORVANE_MALLOC_HOOKS ON)
else()
  set(ORVANE_MALLOC_HOOKS OFF)
endif()

# orvane_add_module(NAME DIR SOURCES...): a native service module NAME.so in
# build/DIR, resolving the node's symbols at load time.
function(orvane_add_module name dir)
  add_library(${name} MODULE ${ARGN})
  set_target_properties(${name} PROPERTIES PREFIX "" OUTPUT_NAME ${name}
                        LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/${dir})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/include/orvane)
  target_include_directories(${name} SYSTEM PRIVATE ${LUA_SRC}/src ${PROJECT_SOURCE_DIR}/lua-ext)
  target_compile_options(${name} PRIVATE ${ORVANE_WARNINGS})
endfunction()

# orvane_add_luaclib(TARGET MODULE SOURCES...): the Lua C module MODULE
# ("orvane.http.parser") as build/luaclib/orvane/http/parser.so, for
# `require` through the default `lua_cpath`. It takes the Lua API from the
# process that loads it (the node); only its opener is exported (mark it
# __attribute__((visibility("default")))).
function(orvane_add_luaclib target module)
  string(REPLACE "." "/" path ${module})
  get_filename_component(dir ${path} DIRECTORY)
  get_filename_component(name ${path} NAME)
  add_library(${target} MODULE ${ARGN})
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME ${name}
                        LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/luaclib/${dir}
                        CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${target} SYSTEM PRIVATE ${LUA_SRC}/src)
  target_compile_options(${target} PRIVATE ${ORVANE_WARNINGS})
endfunction()
