#pragma once

namespace qm::agent {

// Makes one H.264 encoder of a common screen size and encodes one black picture with it, so
// that the first video session doesn't pay for a cold encoder. Any error is dropped.
void warm_up_encoder();

}  // namespace qm::agent
