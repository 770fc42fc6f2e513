/*
 * Turns the JSON text of one page message into a PageCommand, or refuses it with a reason. The
 * size is checked before parsing, then the "type" member selects a branch that rejects unknown
 * members and checks each value it needs. The helpers write `error` themselves when they fail, so
 * a branch can chain them with || and return false at the first problem. On refusal the command
 * may be partly filled and must not be used.
 */
#include "view/page_message.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <initializer_list>

namespace vboard::view {
namespace {

using Json = nlohmann::json;

// Every member of `object` is one of `allowed`.
bool only_members(const Json& object, std::initializer_list<const char*> allowed, std::string& error) {
  // Without this check a misspelt or extra member would be silently ignored.
  for (const auto& [name, value] : object.items()) {
    if (std::none_of(allowed.begin(), allowed.end(), [&](const char* a) { return name == a; })) {
      error = "unknown member '" + name.substr(0, 32) + "'";
      return false;
    }
  }
  return true;
}

bool string_member(const Json& object, const char* name, std::string& value, std::string& error) {
  const auto found = object.find(name);
  if (found == object.end() || !found->is_string()) {
    error = std::string("'") + name + "' must be a string";
    return false;
  }
  value = found->get<std::string>();
  return true;
}

bool integer_member(const Json& object, const char* name, std::int64_t low, std::int64_t high, std::int64_t& value,
                    std::string& error) {
  const auto found = object.find(name);
  // The type is tested before get() is called. Numbers written as 1.0 or 1e3 parse as floating
  // point and are refused even though their value is whole.
  if (found == object.end() || !found->is_number_integer() || found->get<std::int64_t>() < low ||
      found->get<std::int64_t>() > high) {
    error =
        std::string("'") + name + "' must be an integer from " + std::to_string(low) + " to " + std::to_string(high);
    return false;
  }
  value = found->get<std::int64_t>();
  return true;
}

}  // namespace

bool parse_page_message(std::string_view text, const std::vector<std::string>& keys, int lines, PageCommand& command,
                        std::string& error) {
  if (text.size() > kMaxPageMessage) {
    error = "message of " + std::to_string(text.size()) + " bytes (at most " + std::to_string(kMaxPageMessage) + ")";
    return false;
  }
  // The last argument turns exceptions off: malformed text yields a discarded value, tested next.
  const Json message = Json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) {
    error = "not a JSON object";
    return false;
  }
  std::string type;
  if (!string_member(message, "type", type, error)) return false;
  // Clears what an earlier message left in a reused command, such as a pen position.
  command = PageCommand{};
  if (type == "key") {
    command.kind = PageCommand::Kind::Key;
    if (!only_members(message, {"type", "name", "down"}, error) || !string_member(message, "name", command.name, error))
      return false;
    // The match is exact, including case.
    if (std::find(keys.begin(), keys.end(), command.name) == keys.end()) {
      error = "no key named '" + command.name.substr(0, 32) + "'";
      return false;
    }
    const auto down = message.find("down");
    if (down == message.end() || !down->is_boolean()) {
      error = "'down' must be true or false";
      return false;
    }
    command.down = down->get<bool>();
    return true;
  }
  if (type == "pen") {
    command.kind = PageCommand::Kind::Pen;
    if (!only_members(message, {"type", "x", "y"}, error)) return false;
    // Only the absence of both means lifted; with one of them present, integer_member() reports
    // the other as missing.
    if (!message.contains("x") && !message.contains("y")) return true;  // lifted
    std::int64_t x = 0, y = 0;
    if (!integer_member(message, "x", 0, kPanelWidth - 1, x, error) ||
        !integer_member(message, "y", 0, kPanelHeight - 1, y, error))
      return false;
    command.pen = PanelPoint{static_cast<unsigned>(x), static_cast<unsigned>(y)};
    return true;
  }
  if (type == "serial") {
    command.kind = PageCommand::Kind::Serial;
    std::int64_t line = 0;
    if (!only_members(message, {"type", "line", "data"}, error) ||
        !integer_member(message, "line", 0, lines - 1, line, error) ||
        !string_member(message, "data", command.bytes, error))
      return false;
    command.line = static_cast<int>(line);
    if (command.bytes.empty() || command.bytes.size() > kMaxTypedBytes) {
      error = "'data' must hold 1 to " + std::to_string(kMaxTypedBytes) + " bytes";
      return false;
    }
    return true;
  }
  if (type == "run" || type == "pause") {
    command.kind = type == "run" ? PageCommand::Kind::Run : PageCommand::Kind::Pause;
    return only_members(message, {"type"}, error);
  }
  if (type == "step") {
    command.kind = PageCommand::Kind::Step;
    std::int64_t us = 0;
    if (!only_members(message, {"type", "us"}, error) ||
        !integer_member(message, "us", 1, kMaxStep / kPicosPerMicro, us, error))
      return false;
    command.step = static_cast<Picos>(us) * kPicosPerMicro;
    return true;
  }
  if (type == "registers") {
    command.kind = PageCommand::Kind::Registers;
    // The block name is not checked here; LiveView::registers_reply() answers an unknown one with
    // an error.
    return only_members(message, {"type", "block"}, error) && string_member(message, "block", command.name, error);
  }
  error = "unknown type '" + type.substr(0, 32) + "'";
  return false;
}

}  // namespace vboard::view
