# Run by ctest (mqtt_layers): CXX, GUARD, SOURCE, WORK.
# 1. The guard works: a probe that includes Asio, compiled as the codec and the session are, fails
#    with the guard's message, while the same probe without the guard compiles.
file(MAKE_DIRECTORY ${WORK})
foreach(header boost/asio/io_context.hpp openssl/ssl.h mutex thread condition_variable)
  file(WRITE ${WORK}/probe.cpp "#include <${header}>\nint main() {}\n")
  execute_process(COMMAND ${CXX} -std=c++20 -fsyntax-only -I${GUARD} -I${SOURCE} ${WORK}/probe.cpp
                  RESULT_VARIABLE guarded ERROR_VARIABLE guarded_err)
  if(guarded EQUAL 0)
    message(FATAL_ERROR "<${header}> compiles behind the layer guard")
  endif()
  execute_process(COMMAND ${CXX} -std=c++20 -fsyntax-only -I${SOURCE} ${WORK}/probe.cpp RESULT_VARIABLE plain
                  ERROR_VARIABLE plain_err)
  if(NOT plain EQUAL 0)
    message(FATAL_ERROR "<${header}> does not compile even without the guard:\n${plain_err}")
  endif()
endforeach()
# 2. What an include guard cannot see: the engine's and the transports' headers, and reading a clock.
file(GLOB_RECURSE files ${SOURCE}/mqtt/codec/* ${SOURCE}/mqtt/session/*)
foreach(f ${files})
  file(READ ${f} text)
  if(text MATCHES "#include \"mqtt/(client|transport)/")
    message(FATAL_ERROR "${f} includes a header of the engine or the transports")
  endif()
  if(text MATCHES "_clock::now|Clock::now|time\\(|gettimeofday|clock_gettime")
    message(FATAL_ERROR "${f} reads a clock; the time comes with each input")
  endif()
endforeach()
list(LENGTH files n)
message(STATUS "layers: the guard holds; ${n} files of the codec and the session checked")
