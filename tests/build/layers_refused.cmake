# The layer check must refuse what it is there to refuse: a tree of its own, under the build
# folder, in which the epoll server includes the Asio server and the Asio server the epoll one,
# checked with the platform's own rules. Passes only when the check fails and names both.
#   cmake -DKESTRIN_LAYER_RULES=<rules> -DKESTRIN_LAYER_CHECK=<check_layers.cmake>
#         -DKESTRIN_PLANT_ROOT=<scratch folder> -P layers_refused.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${KESTRIN_PLANT_ROOT})
file(WRITE ${KESTRIN_PLANT_ROOT}/epoll/planted.cpp "#include \"platform/asio/asio_stream.hpp\"\n")
file(WRITE ${KESTRIN_PLANT_ROOT}/asio/planted.cpp "#include \"platform/epoll/event_loop.hpp\"\n")
execute_process(
  COMMAND ${CMAKE_COMMAND} -DKESTRIN_LAYER_ROOT=${KESTRIN_PLANT_ROOT}
    "-DKESTRIN_LAYER_RULES=${KESTRIN_LAYER_RULES}" -P ${KESTRIN_LAYER_CHECK}
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
file(REMOVE_RECURSE ${KESTRIN_PLANT_ROOT})
if(result EQUAL 0)
  message(FATAL_ERROR "the layer check let the epoll and Asio servers include each other")
endif()
foreach(expected "platform/epoll/planted.cpp: #include \"platform/asio/" "platform/asio/planted.cpp: #include \"platform/epoll/")
  string(FIND "${output}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the layer check failed without naming ${expected}:\n${output}")
  endif()
endforeach()
message(STATUS "refused, as it should be:\n${output}")
