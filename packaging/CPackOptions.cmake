# Read by cpack while it makes the package: a build that embeds the test-only
# key from tests/ accepts releases that anyone can sign, so say so loudly.
if(CPACK_KELVO_TEST_KEY)
  message(WARNING "This package embeds the test-only key from tests/: anyone can sign "
                  "releases for it. Never hand it to users; configure with "
                  "-DKELVO_UPDATE_KEY=your-public.pem instead.")
endif()
