# The tests that need a Secret Service run a second time under a private, unlocked keyring.
# (Their plain runs skip those cases and check the fallback instead.)
set(QV_KEYRING_WRAPPER ${CMAKE_CURRENT_LIST_DIR}/with_keyring.sh)
foreach(keyring_test user_protection_test account_credentials_test account_login_test)
    if(EXISTS ${CMAKE_SOURCE_DIR}/tests/platform/${keyring_test}.cpp
       OR EXISTS ${CMAKE_SOURCE_DIR}/tests/backup/${keyring_test}.cpp
       OR EXISTS ${CMAKE_SOURCE_DIR}/tests/app/${keyring_test}.cpp)
        add_test(NAME ${keyring_test}_keyring COMMAND ${QV_KEYRING_WRAPPER} $<TARGET_FILE:${keyring_test}>)
        set_tests_properties(${keyring_test}_keyring PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" TIMEOUT 300)
    endif()
endforeach()
