// The key that release downloads are signed with, as the build was configured with it
// (QV_UPDATE_PUBLIC_KEY). One file of its own, so that a program picks its key when it is linked.
#include "update/update_config.hpp"

#ifndef QV_UPDATE_PUBLIC_KEY
#error "QV_UPDATE_PUBLIC_KEY names the key (empty for none)"
#endif

namespace qv::update {

const char* const RELEASE_PUBLIC_KEY = QV_UPDATE_PUBLIC_KEY;

}  // namespace qv::update
