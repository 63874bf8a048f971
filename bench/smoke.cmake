# One benchmark run once at its smallest size (cmake -DPROGRAM=.. -DARGS=".." -DROWS=regex -P):
# passes when it ended with status 0 and printed its rows. It judges no figure.
separate_arguments(args UNIX_COMMAND "${ARGS}")
execute_process(COMMAND ${PROGRAM} ${args} OUTPUT_VARIABLE out ERROR_VARIABLE err
                RESULT_VARIABLE rc)
message("${out}${err}")
if(NOT rc STREQUAL "0")
  message(FATAL_ERROR "${PROGRAM} ended with ${rc}")
endif()
if(NOT out MATCHES "${ROWS}")
  message(FATAL_ERROR "${PROGRAM} finished without printing its rows (${ROWS})")
endif()
