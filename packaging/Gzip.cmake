# cmake -DIN=<file> -DOUT=<file.gz> -P Gzip.cmake: compresses as Debian wants it (best, no name
# or time stamp in the header).
execute_process(COMMAND gzip -9 -n -c "${IN}" OUTPUT_FILE "${OUT}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "gzip ${IN}: ${result}")
endif()
