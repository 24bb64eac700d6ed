# cmake -DPROFILE=<profile.json> -P cmake/check-trust-profile.cmake
# Validates a trust profile the way the build does, without building.
include("${CMAKE_CURRENT_LIST_DIR}/TrustProfile.cmake")
kelo_validate_trust_profile("${PROFILE}")
message(STATUS "trust profile ${PROFILE} is valid")
