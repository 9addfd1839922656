# Fails when the link graph of the project's own libraries has a cycle, and names it.
# Run as: cmake -DGRAPH=<file> -P CheckLinkCycles.cmake, where the file sets KORVANE_GRAPH_TARGETS
# (the libraries) and, for each, KORVANE_GRAPH_LINKS_<target> (the libraries it links).

include(${GRAPH})

# Depth-first search; `path` is the chain of targets from the start to `target`.
function(visit target path)
  list(FIND path ${target} position)
  if(NOT position EQUAL -1)
    list(SUBLIST path ${position} -1 cycle)
    list(APPEND cycle ${target})
    list(JOIN cycle " -> " text)
    message(FATAL_ERROR "dependency cycle: ${text}")
  endif()
  get_property(done GLOBAL PROPERTY korvane_done_${target})
  if(done)
    return()
  endif()
  list(APPEND path ${target})
  foreach(next IN LISTS KORVANE_GRAPH_LINKS_${target})
    visit(${next} "${path}")
  endforeach()
  set_property(GLOBAL PROPERTY korvane_done_${target} TRUE)
endfunction()

foreach(target IN LISTS KORVANE_GRAPH_TARGETS)
  visit(${target} "")
endforeach()
list(LENGTH KORVANE_GRAPH_TARGETS count)
message(STATUS "no dependency cycle among ${count} libraries")
