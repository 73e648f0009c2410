# Where protoc finds the schemas. Each schema file is registered under the
# name peers import it by ("vesk/vesk.proto", "vesk/control.proto",
# "busrpc/busrpc.proto") while its source stays in its folder: protoc maps
# every such name to its file. Generated code lands in gen/ under the
# registered names; vesk_schema_forwarder keeps the folder paths
# ("client/api/vesk.pb.h", ...) working as include paths.
set(VESK_SCHEMA_PROTO_PATH
  -Ibusrpc/busrpc.proto=${PROJECT_SOURCE_DIR}/client/api/busrpc.proto
  -Ivesk/vesk.proto=${PROJECT_SOURCE_DIR}/client/api/vesk.proto
  -Ivesk/control.proto=${PROJECT_SOURCE_DIR}/client/api/control/control.proto)
foreach(dir IN LISTS Protobuf_INCLUDE_DIRS)
  list(APPEND VESK_SCHEMA_PROTO_PATH -I${dir})
endforeach()

# vesk_schema_forwarder(<old header> <new header> <var>): writes, at configure
# time, a header that includes <new header>, and sets <var> to the copy
# command that puts it at gen/<old header>. The copy runs in the protoc
# command, so the forwarder is a build output like the header it forwards to.
function(vesk_schema_forwarder old new var)
  set(staged ${CMAKE_CURRENT_BINARY_DIR}/forward/${old})
  file(CONFIGURE OUTPUT ${staged}
       CONTENT "// Generated: the folder path of ${new}.\n#pragma once\n#include \"${new}\"\n")
  set(${var} COMMAND ${CMAKE_COMMAND} -E copy ${staged} ${PROJECT_BINARY_DIR}/gen/${old} PARENT_SCOPE)
endfunction()
