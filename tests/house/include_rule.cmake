# Compiles one line, `#include "FACE/FACE.h"`, with the include directories that each room's
# own sources get, and checks the house rule: a room sees its own face and the faces of the rooms
# below that it links, and nothing else. Called by ctest with -DCXX=compiler -DWORK=scratch dir
# and -DDIRS_<room>=its include directories separated by "|".
set(rooms maildir quota warning deliver admin lmtp)
set(sees_maildir maildir)
set(sees_quota maildir quota)
set(sees_warning maildir quota warning)
set(sees_deliver maildir quota warning deliver)
set(sees_admin maildir quota warning admin)
set(sees_lmtp maildir quota warning deliver lmtp)

file(MAKE_DIRECTORY ${WORK})
set(failures 0)
# The compiler's include flags of a room's library, in out.
function(room_flags room out)
  string(REPLACE "|" ";" dirs "${DIRS_${room}}")
  set(flags "")
  foreach(dir ${dirs})
    list(APPEND flags "-I${dir}")
  endforeach()
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

foreach(room ${rooms})
  room_flags(${room} flags)
  foreach(face ${rooms})
    set(source ${WORK}/${room}_includes_${face}.cpp)
    file(WRITE ${source} "#include \"${face}/${face}.h\"\n")
    execute_process(COMMAND ${CXX} -std=c++20 -fsyntax-only ${flags} ${source}
                    RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
    list(FIND sees_${room} ${face} index)
    if(index GREATER -1 AND NOT status EQUAL 0)
      message(SEND_ERROR "${room} cannot include its own or a lower face: ${face}/${face}.h")
      math(EXPR failures "${failures} + 1")
    elseif(index EQUAL -1 AND status EQUAL 0)
      message(SEND_ERROR "${room} includes ${face}/${face}.h, which is not below it")
      math(EXPR failures "${failures} + 1")
    endif()
  endforeach()
endforeach()
# The quota room's seams (quota/quota_seams.h) are for its tests: no room's include directories
# reach them.
foreach(room ${rooms})
  room_flags(${room} flags)
  set(source ${WORK}/${room}_includes_quota_seams.cpp)
  file(WRITE ${source} "#include \"quota/quota_seams.h\"\n")
  execute_process(COMMAND ${CXX} -std=c++20 -fsyntax-only ${flags} ${source}
                  RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
  if(status EQUAL 0)
    message(SEND_ERROR "${room} includes quota/quota_seams.h, which only tests may")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} include(s) break the house rule")
endif()
message(STATUS "every room sees its own face and the ones below it, no other")
