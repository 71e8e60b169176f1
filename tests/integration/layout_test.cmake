# The program finds data/app.so beside itself and hands its arguments to the entry point.
execute_process(COMMAND ${LUMRO} alpha "b c" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "lumro exited ${rc}: ${err}")
endif()
if(NOT out MATCHES "started with 2 argument")
  message(FATAL_ERROR "unexpected output: ${out}")
endif()
