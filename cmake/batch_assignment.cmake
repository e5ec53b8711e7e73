# Which batch each source of a batched target is compiled in (cmake/batched_sources.md): decided by
# the source's own path, never by its neighbours, so that adding a file never puts two other files
# in one batch. Used by cmake/batched_sources.cmake; its promise is checked by
# tests/batches_stable.cmake (ctest `batches_stable_under_a_new_file`).
if(NOT DEFINED NORTA_UNITY_BATCH)
  set(NORTA_UNITY_BATCH 8)
endif()

# How many batches a target of `count` sources is split into: the largest power of two that still
# leaves NORTA_UNITY_BATCH sources a batch on average. Growing only ever doubles it, which splits
# each batch in two and never joins files that were apart.
function(norta_batch_count count out)
  set(batches 1)
  math(EXPR next "${batches} * 2 * ${NORTA_UNITY_BATCH}")
  while(count GREATER_EQUAL next)
    math(EXPR batches "${batches} * 2")
    math(EXPR next "${batches} * 2 * ${NORTA_UNITY_BATCH}")
  endwhile()
  set(${out} ${batches} PARENT_SCOPE)
endfunction()

# The batch of the source at `relative` (its path from the source root) among `batches`, a power of
# two: the low bits of the path's hash.
function(norta_batch_of relative batches out)
  string(MD5 hash "${relative}")
  string(SUBSTRING ${hash} 0 7 prefix)
  math(EXPR batch "0x${prefix} % ${batches}")
  set(${out} ${batch} PARENT_SCOPE)
endfunction()
