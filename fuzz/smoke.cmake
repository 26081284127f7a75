# Runs one fuzzer over a copy of its starting corpus, then 2000 inputs from a fixed random start.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
file(COPY ${CORPUS_DIR}/ DESTINATION ${WORK}/corpus)
set(dict)
if(EXISTS ${DICT})
    set(dict -dict=${DICT})
endif()
execute_process(COMMAND ${FUZZER} -seed=1 -runs=2000 -max_len=8192 ${dict} ${WORK}/corpus
                WORKING_DIRECTORY ${WORK} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${FUZZER} failed (${rc})")
endif()
