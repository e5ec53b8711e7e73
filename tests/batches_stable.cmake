# The batching rule's promise (cmake/batched_sources.md): adding a file to a target never puts two
# of its other files in one batch, so a clash of private names can only show in the change that
# adds or edits one of the two files. Checked for targets growing from 1 to 80 sources, each added
# file named as this tree's files are.
#   cmake -P tests/batches_stable.cmake                 the rule in use: passes
#   cmake -DCOUNT_RULE=even -P tests/batches_stable.cmake
#       ceil(n / 8) batches, a count that is not always a power of two: fails, to show that the check
#       can fail
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/batch_assignment.cmake)

if(COUNT_RULE STREQUAL "even")
  function(norta_batch_count count out)
    math(EXPR batches "(${count} + ${NORTA_UNITY_BATCH} - 1) / ${NORTA_UNITY_BATCH}")
    set(${out} ${batches} PARENT_SCOPE)
  endfunction()
endif()

# `out`: "i:batch" for the first `count` of `paths`.
function(assign paths count out)
  norta_batch_count(${count} batches)
  set(assigned)
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    list(GET paths ${i} path)
    norta_batch_of(${path} ${batches} batch)
    list(APPEND assigned ${batch})
  endforeach()
  set(${out} ${assigned} PARENT_SCOPE)
endfunction()

set(paths)
foreach(i RANGE 1 80)
  list(APPEND paths "tests/service/case_${i}_test.cpp")
endforeach()

set(faults 0)
assign("${paths}" 1 before)
foreach(count RANGE 2 80)
  assign("${paths}" ${count} after)
  # Every pair of the earlier files that shares a batch now must have shared one before.
  math(EXPR last "${count} - 2")
  foreach(i RANGE ${last})
    list(GET before ${i} i_before)
    list(GET after ${i} i_after)
    foreach(j RANGE ${i} ${last})
      if(j EQUAL i)
        continue()
      endif()
      list(GET before ${j} j_before)
      list(GET after ${j} j_after)
      if(i_after EQUAL j_after AND NOT i_before EQUAL j_before)
        list(GET paths ${i} i_path)
        list(GET paths ${j} j_path)
        message("adding source ${count} puts ${i_path} and ${j_path} in one batch")
        math(EXPR faults "${faults} + 1")
      endif()
    endforeach()
  endforeach()
  set(before ${after})
endforeach()
if(faults GREATER 0)
  message(FATAL_ERROR "batches_stable: ${faults} pairs joined by a new file")
endif()
message("batches_stable: no new file joined two others, for 1 to 80 sources")
