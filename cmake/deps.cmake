# Third-party dependencies: Debian's lua5.4 and jemalloc source packages,
# downloaded (and cached outside the tree) by the scripts in tools/.

# --- Lua 5.4 with Debian's security fixes and our patch series ------------
set(LUA_SRC ${CMAKE_BINARY_DIR}/_deps/lua)
file(GLOB LUA_EXT_PATCHES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/lua-ext/patches/*.patch)
list(SORT LUA_EXT_PATCHES)
set(_lua_stamp_text "")
foreach(p ${LUA_EXT_PATCHES} ${PROJECT_SOURCE_DIR}/tools/prepare-lua)
  file(SHA256 ${p} _h)
  string(APPEND _lua_stamp_text "${p} ${_h}\n")
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${LUA_EXT_PATCHES} ${PROJECT_SOURCE_DIR}/tools/prepare-lua)
set(_lua_stamp ${CMAKE_BINARY_DIR}/_deps/lua.stamp)
set(_lua_old "")
if(EXISTS ${_lua_stamp})
  file(READ ${_lua_stamp} _lua_old)
endif()
if(NOT _lua_old STREQUAL _lua_stamp_text OR NOT EXISTS ${LUA_SRC}/src/lua.h)
  message(STATUS "Preparing Lua 5.4 sources")
  execute_process(COMMAND ${PROJECT_SOURCE_DIR}/tools/prepare-lua ${LUA_SRC} ${PROJECT_SOURCE_DIR}/lua-ext/patches
                  RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "Could not prepare the Lua sources (see the message above).")
  endif()
  file(WRITE ${_lua_stamp} "${_lua_stamp_text}")
endif()

# New interpreter source files of ours live in lua-ext/ beside the patches.
file(GLOB LUA_EXT_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/lua-ext/*.c)
set(_lua_core lapi lcode lctype ldebug ldo ldump lfunc lgc llex lmem lobject lopcodes
    lparser lstate lstring ltable ltm lundump lvm lzio lauxlib lbaselib lcorolib ldblib
    liolib lmathlib loadlib loslib lstrlib ltablib lutf8lib linit)
set(LUA_SOURCES "")
foreach(f ${_lua_core})
  list(APPEND LUA_SOURCES ${LUA_SRC}/src/${f}.c)
endforeach()
add_library(lua_static STATIC ${LUA_SOURCES} ${LUA_EXT_SOURCES})
target_include_directories(lua_static PUBLIC ${LUA_SRC}/src ${PROJECT_SOURCE_DIR}/lua-ext)
target_compile_definitions(lua_static PUBLIC LUA_USE_LINUX)
target_compile_options(lua_static PRIVATE -w)
target_link_libraries(lua_static PUBLIC dl m)
# Lua raises errors and yields coroutines with _setjmp/_longjmp on POSIX;
# ThreadSanitizer follows only setjmp/longjmp, so each yield would leave
# frames on its shadow stack until it overflows (after some 10,000 yields).
if(ORVANE_SANITIZE STREQUAL "thread")
  target_compile_options(lua_static PRIVATE "-DLUAI_THROW(L,c)=longjmp((c)->b,1)"
    "-DLUAI_TRY(L,c,a)=if(setjmp((c)->b)==0){a}" "-Dluai_jmpbuf=jmp_buf")
endif()

# build/lua: the stock command-line interpreter over the same patched sources,
# exporting the Lua API so that C modules (the client module) load into it.
add_executable(lua ${LUA_SRC}/src/lua.c)
target_compile_options(lua PRIVATE -w)
target_link_libraries(lua PRIVATE -Wl,--whole-archive lua_static -Wl,--no-whole-archive)
target_link_options(lua PRIVATE -Wl,--export-dynamic)

# --- jemalloc (je_ prefix, static) -------------------------------------------
set(JEMALLOC_PREFIX ${CMAKE_BINARY_DIR}/_deps/jemalloc)
if(NOT EXISTS ${JEMALLOC_PREFIX}/lib/libjemalloc_pic.a)
  message(STATUS "Preparing jemalloc")
  execute_process(COMMAND ${PROJECT_SOURCE_DIR}/tools/build-jemalloc ${JEMALLOC_PREFIX}
                  RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "Could not build jemalloc (see the message above).")
  endif()
endif()
add_library(jemalloc STATIC IMPORTED GLOBAL)
set_target_properties(jemalloc PROPERTIES
  IMPORTED_LOCATION ${JEMALLOC_PREFIX}/lib/libjemalloc_pic.a
  INTERFACE_INCLUDE_DIRECTORIES ${JEMALLOC_PREFIX}/include
  INTERFACE_LINK_LIBRARIES "pthread;dl;m")
