# Runs protoc for the schema. The schema keeps the imports the protocol defines, some of
# which protoc reports as unused: those notices are dropped, everything else is shown.
execute_process(
  COMMAND ${PROTOC} --cpp_out=${OUT_DIR} -I ${PROTO_DIR} ${PROTO_FILES}
  RESULT_VARIABLE result
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err)
string(REGEX REPLACE "[^\n]*warning: Import [^\n]* is unused\\.\n?" "" err "${err}")
if(NOT out STREQUAL "")
  message("${out}")
endif()
if(NOT err STREQUAL "")
  message("${err}")
endif()
if(NOT result EQUAL 0)
  message(FATAL_ERROR "protoc failed (${result})")
endif()
