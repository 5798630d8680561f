# md_room(NAME SOURCES source... [LINKS room...])
# One room of the house: a static library built from src/NAME. Its public include directory
# holds nothing but the room's face, NAME/NAME.h (a link to src/NAME/NAME.h), and it links only
# the rooms named in LINKS, which stand below it. So an include of a room above, or of a room
# the library does not link, fails to compile.
function(md_room name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS" ${ARGN})
  set(face_dir ${CMAKE_BINARY_DIR}/faces/${name})
  file(MAKE_DIRECTORY ${face_dir}/${name})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${name}.h ${face_dir}/${name}/${name}.h SYMBOLIC)
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${face_dir})
  target_link_libraries(${name} PUBLIC ${ARG_LINKS})
endfunction()
