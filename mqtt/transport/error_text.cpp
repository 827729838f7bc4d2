#include "mqtt/transport/error_text.hpp"

#include <cctype>

#include <boost/asio/error.hpp>

namespace mqtt {

std::string error_text(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::eof) return "EOF";
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace mqtt
