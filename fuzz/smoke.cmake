# Runs one fuzzer over a copy of its starting corpus (an empty one when the fuzzer has
# none), then for SECONDS more from a fixed random start. The copy is removed afterwards;
# a failing run leaves it, with the crashing input, for a look.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/corpus)
if(EXISTS ${CORPUS_DIR})
    file(COPY ${CORPUS_DIR}/ DESTINATION ${WORK}/corpus)
endif()
set(dict)
if(EXISTS ${DICT})
    set(dict -dict=${DICT})
endif()
execute_process(COMMAND ${FUZZER} -seed=1 -max_total_time=${SECONDS} -timeout=30
                        -max_len=8192 -print_final_stats=1 ${dict} ${WORK}/corpus
                WORKING_DIRECTORY ${WORK} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${FUZZER} failed (${rc}); its inputs are in ${WORK}")
endif()
file(REMOVE_RECURSE ${WORK})
