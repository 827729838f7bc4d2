// mqtt/transport/error_text.hpp: how a network error reads in the client's and the transports' error texts.
// These texts reach the user ("network Error : connection reset by peer"), so their form is part of
// the output.
#pragma once

#include <string>

#include <boost/system/error_code.hpp>

namespace mqtt {

// The end of the stream reads "EOF"; any other error is its system message with a lower-case first
// letter ("connection refused", "connection reset by peer").
std::string error_text(const boost::system::error_code& ec);

}  // namespace mqtt
