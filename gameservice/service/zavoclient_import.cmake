# The sandbox client's import library, made from our own zavoclient.def (the client's SDK
# is not on this machine). Included by every folder that links `zavoclient_import`.
include_guard(GLOBAL)
set(_zavo_def_in ${CMAKE_CURRENT_LIST_DIR}/zavoclient.def)
set(WARELOOM_ZAVOCLIENT_DEF ${CMAKE_BINARY_DIR}/zavoclient/zavoclient.def CACHE INTERNAL "")
file(READ ${_zavo_def_in} _zavo_def)
if(NOT CMAKE_SIZEOF_VOID_P EQUAL 4)
  string(REGEX REPLACE "@[0-9]+" "" _zavo_def "${_zavo_def}")  # x86_64 names are plain
endif()
file(WRITE ${WARELOOM_ZAVOCLIENT_DEF} "${_zavo_def}")
find_program(WARELOOM_DLLTOOL NAMES ${WARELOOM_TRIPLET}-dlltool dlltool REQUIRED)
set(_zavo_lib ${CMAKE_BINARY_DIR}/zavoclient/libzavoclient.a)
set(_zavo_kill "")
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(_zavo_kill -k)  # import _zavoGetService@8 by the plain name zavoGetService
endif()
add_custom_command(OUTPUT ${_zavo_lib}
  COMMAND ${WARELOOM_DLLTOOL} -d ${WARELOOM_ZAVOCLIENT_DEF} -l ${_zavo_lib} ${_zavo_kill}
  DEPENDS ${_zavo_def_in} VERBATIM)
add_custom_target(zavoclient_import_lib DEPENDS ${_zavo_lib})
add_library(zavoclient_import INTERFACE IMPORTED GLOBAL)
set_target_properties(zavoclient_import PROPERTIES INTERFACE_LINK_LIBRARIES ${_zavo_lib})
