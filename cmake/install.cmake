# `make install` (cmake --install, PREFIX and DESTDIR honoured): the usual
# layout under the prefix. The node finds its modules and Lua files relative
# to its own executable (orvane-src/orvane_home.cpp), so the layout below and
# that file change together. Modules and Lua files are installed by
# directory, so whatever is added to them is installed too.
install(TARGETS orvane RUNTIME DESTINATION bin)
# The interpreter is renamed so that it never takes the place of the
# system's `lua`.
install(PROGRAMS $<TARGET_FILE:lua> DESTINATION bin RENAME orvane-lua)

install(DIRECTORY ${CMAKE_BINARY_DIR}/cservice/ DESTINATION lib/orvane/cservice
        FILES_MATCHING PATTERN "*.so")
install(DIRECTORY ${CMAKE_BINARY_DIR}/luaclib/ DESTINATION lib/orvane/luaclib
        FILES_MATCHING PATTERN "*.so")

install(DIRECTORY lualib/ DESTINATION share/orvane/lualib)
install(DIRECTORY service/ DESTINATION share/orvane/service)
install(DIRECTORY examples/ DESTINATION share/orvane/examples PATTERN CMakeLists.txt EXCLUDE)

# What a module is built against: the node's C interface and the Lua API the
# node exports (its patched Lua 5.4).
install(DIRECTORY include/orvane/ DESTINATION include/orvane)
install(FILES ${LUA_SRC}/src/lua.h ${LUA_SRC}/src/luaconf.h ${LUA_SRC}/src/lualib.h
              ${LUA_SRC}/src/lauxlib.h ${LUA_SRC}/src/lua.hpp
        DESTINATION include/orvane)

install(DIRECTORY docs/ DESTINATION share/doc/orvane)
install(FILES README.md DESTINATION share/doc/orvane)
