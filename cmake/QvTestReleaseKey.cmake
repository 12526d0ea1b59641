# qv_test_release_key(NAME DIR): an Ed25519 key pair made once for this build folder in DIR
# (release-private.pem, release-public.pem) and the one-file key library NAME holding its
# public half, for test copies of the program whose updates the tests sign themselves.
function(qv_test_release_key name dir)
    find_program(QV_OPENSSL_COMMAND openssl REQUIRED)
    set(private_key ${dir}/release-private.pem)
    set(public_key ${dir}/release-public.pem)
    if(NOT EXISTS ${public_key})
        file(MAKE_DIRECTORY ${dir})
        execute_process(COMMAND ${QV_OPENSSL_COMMAND} genpkey -algorithm ED25519 -out ${private_key}
            RESULT_VARIABLE key_rc)
        if(key_rc EQUAL 0)
            execute_process(COMMAND ${QV_OPENSSL_COMMAND} pkey -in ${private_key} -pubout -out ${public_key}
                RESULT_VARIABLE key_rc)
        endif()
        if(NOT key_rc EQUAL 0)
            file(REMOVE ${private_key} ${public_key})
            message(FATAL_ERROR "openssl could not make the update test's signing key")
        endif()
    endif()
    file(READ ${public_key} public_pem)
    string(STRIP "${public_pem}" public_pem)
    string(REPLACE "\n" "\\n" public_pem "${public_pem}\n")
    qv_add_release_key(${name} "${public_pem}")
endfunction()
