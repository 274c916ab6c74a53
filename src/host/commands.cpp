/*
 * Looks up a command by name, checks its JSON arguments and runs its body, answering through a
 * completion callback with compact JSON text marked as success or failure. The table is filled by
 * the registration functions, and dispatch then picks the calling thread or a worker before
 * handing over to the shared run step. Bad input of any kind becomes an error reply, and the body
 * runs only after each declared argument has passed its check.
 */
#include "commands.hpp"

#include <algorithm>
#include <exception>

#include "store/json_text.hpp"
#include "store/storage.hpp"

namespace brushloom {
namespace {

// Deeper input than any document of ours is refused before parsing; writing a value back out
// recurses once per level.
constexpr std::size_t kMaxArgumentNesting = 512;

// With key `path`, command `open` and reason `r` this gives: invalid args `path` for command
// `open`: r.
std::string argument_error(std::string_view command, std::string_view key, std::string_view reason) {
  std::string text = "invalid args `";
  text.append(key).append("` for command `").append(command).append("`: ").append(reason);
  return text;
}

}  // namespace

CommandReply CommandReply::value(const nlohmann::json& answer) { return {true, to_compact_json(answer)}; }
// The text goes out as it stands, neither parsed nor checked, so the caller must pass complete,
// valid JSON.
CommandReply CommandReply::raw(std::string answer_json_text) { return {true, std::move(answer_json_text)}; }
CommandReply CommandReply::error(std::string_view text) {
  // Texts may carry file names or system messages that are not valid UTF-8.
  return {false, to_compact_json(nlohmann::json(std::string(text)))};
}

// Scalars are shown with their value, for example integer `3`, while arrays and objects are named
// by kind only, which keeps the error short however large the argument is.
std::string describe_json_value(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case nlohmann::json::value_t::string: return "string " + to_compact_json(value);
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

ArgCheck expect_string() {
  return [](const nlohmann::json& value) -> std::optional<std::string> {
    if (value.is_string()) return std::nullopt;
    return "invalid type: " + describe_json_value(value) + ", expected a string";
  };
}

// An empty list passes. Otherwise the first item that is not a string decides the message, which
// describes that item and not the list.
ArgCheck expect_string_list() {
  return [](const nlohmann::json& value) -> std::optional<std::string> {
    if (!value.is_array()) return "invalid type: " + describe_json_value(value) + ", expected a sequence of strings";
    for (const nlohmann::json& item : value) {
      if (!item.is_string()) return "invalid type: " + describe_json_value(item) + ", expected a string";
    }
    return std::nullopt;
  };
}

// 2147483647 passes; 2147483648 and -1 are reported as an invalid value, while 3.0 and "3" are an
// invalid type, since a float is refused even when it is whole.
ArgCheck expect_count() {
  return [](const nlohmann::json& value) -> std::optional<std::string> {
    constexpr const char* kExpected = ", expected a count from 0 to 2147483647";
    if (value.is_number_unsigned()) {
      if (value.get<std::uint64_t>() <= 0x7fffffffu) return std::nullopt;
      return "invalid value: " + describe_json_value(value) + kExpected;
    }
    // Unsigned numbers have already returned above, so only signed storage gets here, which the
    // JSON parser uses for negative numbers.
    if (value.is_number_integer()) return "invalid value: " + describe_json_value(value) + kExpected;
    return "invalid type: " + describe_json_value(value) + kExpected;
  };
}

// Accepts null too, but the key itself must still be present, because the run step looks for it
// before calling the check.
ArgCheck expect_any() {
  return [](const nlohmann::json&) -> std::optional<std::string> { return std::nullopt; };
}

void CommandTable::add(Command command) { commands_.push_back(std::move(command)); }

// Linear search in which the first match wins. The pointer refers to the table's own element, so
// it must not outlive the table.
const Command* CommandTable::find(std::string_view name) const {
  auto it = std::find_if(commands_.begin(), commands_.end(), [&](const Command& c) { return c.name == name; });
  return it == commands_.end() ? nullptr : &*it;
}

namespace {

// Parses and checks the arguments, then runs the body.
void run_command(const Command& command, CommandContext& context, std::string_view args_json, Completion done) {
  // Empty argument text counts as an empty object, so a command without declared arguments can be
  // called with none. The text `null` is different: it parses, then fails the map check below.
  nlohmann::json args = nlohmann::json::object();
  if (!args_json.empty()) {
    if (json_nesting_exceeds(args_json, kMaxArgumentNesting)) {
      done(CommandReply::error("invalid args for command `" + command.name + "`: nesting deeper than " +
                               std::to_string(kMaxArgumentNesting) + " levels"));
      return;
    }
    // When the fast parser gives no result the general one decides. Exceptions are turned off
    // there because this code sits outside the try block; a failure shows up as a discarded value
    // instead.
    if (auto fast = parse_json_fast(args_json)) {
      args = std::move(*fast);
    } else {
      args = nlohmann::json::parse(args_json, nullptr, /*allow_exceptions=*/false);
    }
    if (args.is_discarded()) {
      done(CommandReply::error("invalid args for command `" + command.name + "`: not a JSON value"));
      return;
    }
  }
  if (!args.is_object()) {
    done(CommandReply::error("invalid args for command `" + command.name + "`: invalid type: " +
                             describe_json_value(args) + ", expected a map"));
    return;
  }
  // Checks run in declared order and stop at the first failure, so one reply names one argument.
  // Keys that the command does not declare are ignored.
  for (const ArgSpec& arg : command.args) {
    auto it = args.find(arg.key);
    if (it == args.end()) {
      done(CommandReply::error(argument_error(command.name, arg.key,
                                              "command " + command.name + " missing required key " + arg.key)));
      return;
    }
    if (auto reason = arg.check(*it)) {
      done(CommandReply::error(argument_error(command.name, arg.key, *reason)));
      return;
    }
  }

  // No exception may cross into the toolkit's callbacks.
  try {
    if (command.sync) {
      done(command.sync(context, args));
    } else {
      // The body now owns the completion and may answer later. The parsed arguments are a local of
      // this function, so work that goes on after the body returns needs its own copy.
      command.async(context, args, std::move(done));
    }
  } catch (const std::exception& e) {
    done(CommandReply::error(std::string("internal error: ") + e.what()));
  } catch (...) {
    done(CommandReply::error("internal error"));
  }
}

}  // namespace

void CommandTable::dispatch(CommandContext& context, std::string_view name, std::string args_json,
                            Completion done) const {
  const Command* command = find(name);
  if (!command) {
    done(CommandReply::error("command " + std::string(name) + " not found"));
    return;
  }
  // Without services there is no worker to use, so even a worker command runs on the calling
  // thread.
  if (command->run_on == RunOn::Worker && context.services) {
    try {
      context.services->run_blocking(
          // The command is copied: a call may still be running when the table goes at exit.
          [worker_command = *command, worker_context = context, args = std::move(args_json), done]() mutable {
            run_command(worker_command, worker_context, args, std::move(done));
          });
    } catch (...) {
      done(CommandReply::error("command worker unavailable"));
    }
    return;
  }
  run_command(*command, context, args_json, std::move(done));
}

// As lookup takes the first match, a name registered twice would keep its earlier command and hide
// the later one.
CommandTable build_command_table() {
  CommandTable table;
  register_storage_commands(table);
  register_image_commands(table);
  register_shell_commands(table);
  register_backend_commands(table);
  register_transfer_commands(table);
  return table;
}

}  // namespace brushloom
