// PrivateNetwork - the link suite runs in a network of its own: its links with default
// settings serve their modules and answer discovery on the loopback interface, which
// another test program running beside it must not find (nor this one find theirs).
#include "TestSupport.h"

namespace {

[[maybe_unused]] const bool gPrivate = testsupport::EnterPrivateNetwork();

} // namespace
