/*
 * Turns one agent's answer at a time into finished lines: table rows, a prefixed line or a JSON
 * object. A table layout settles its column widths when it is built, from the picked agents and
 * constants, so rows rendered by separate calls can line up under a header printed earlier. Its
 * Header() and Rows() each render a small table with those same columns and keep just the part
 * they need. Rows() changes nothing in the layout, so answers may be shown in whatever order they
 * arrive. In the tables a missing result and an undecodable one both become a note, but only the
 * latter clears `ok`.
 */
#include "tools/hostctl/show/answer_rows.h"

#include <algorithm>
#include <chrono>

#include "pkg/json/writer.h"
#include "pkg/protocol/decode_results.h"
#include "tools/hostctl/show/json_text.h"
#include "tools/hostctl/show/render.h"
#include "tools/hostctl/show/table.h"
#include "tools/hostctl/show/text.h"

namespace hostagent::hostctl {
namespace {

// Widths a scan row's cells reach: a pid up to 4194304, a 15-character process name, a
// percentage such as 100.0, the longest state word ("running") and a local time.
constexpr size_t kPIDWidth = 7;
constexpr size_t kNameWidth = 15;
constexpr size_t kPercentWidth = 5;
constexpr size_t kStateWidth = 7;
constexpr size_t kTimeWidth = 19;

// The HOST of a table that has an ADDRESS column too: the name, or the id of an agent that
// gave none; "@hub" after it for an agent of a fleet.
std::string HostName(const PickedAgent& p) {
  // The parts are joined before Sanitize, so the hub is cleaned along with the name: no name, id
  // "a1" and hub "h2" give "a1@h2".
  return Sanitize((p.name.empty() ? p.id : p.name) + (p.hub.empty() ? "" : "@" + p.hub));
}

// Measured on the sanitized label because that is the text Rows() prints; the raw text could have
// another width. No picked agents gives 0.
size_t WidestLabel(const std::vector<PickedAgent>& picked) {
  size_t w = 0;
  for (const PickedAgent& p : picked) w = std::max(w, DisplayWidth(Sanitize(p.label)));
  return w;
}

size_t WidestName(const std::vector<PickedAgent>& picked) {
  size_t w = 0;
  for (const PickedAgent& p : picked) w = std::max(w, DisplayWidth(HostName(p)));
  return w;
}

size_t WidestAddress(const std::vector<PickedAgent>& picked) {
  size_t w = 0;
  for (const PickedAgent& p : picked) w = std::max(w, DisplayWidth(Sanitize(p.address)));
  return w;
}

// A table printed a row at a time: every row is rendered with the same fixed columns, and its
// header line dropped.
class NotedRowsLayout : public AnswerLayout {
 public:
  NotedRowsLayout(std::vector<Column> columns, size_t width)
      : columns_(std::move(columns)), width_(width) {}
  std::vector<std::string> Header() const override {
    return {RenderNotedTable(columns_, {}, width_)[0]};
  }
  ShownAnswer Rows(const AgentAnswer& a) const override {
    // The row starts with the two cells every answer has. A note then takes the place of the
    // remaining cells, while a decoded result appends them, so Cells() must return them in column
    // order.
    NotedRow row{{HostName(a.agent), Sanitize(a.agent.address)}, std::nullopt};
    ShownAnswer shown;
    if (!a.result) {
      // `ok` stays true here: the agent reported an error or gave no answer, which is different
      // from a result that could not be read.
      row.note = ProblemText(a);
    } else if (Result<std::vector<std::string>> cells = Cells(a); cells.ok()) {
      row.cells.insert(row.cells.end(), cells.value.begin(), cells.value.end());
    } else {
      row.note = cells.err.message();
      shown.ok = false;
    }
    shown.lines = {RenderNotedTable(columns_, {row}, width_)[1]};
    return shown;
  }

 protected:
  // The cells after HOST and ADDRESS for a result.
  virtual Result<std::vector<std::string>> Cells(const AgentAnswer& a) const = 0;

 private:
  std::vector<Column> columns_;
  size_t width_;
};

class PingRows : public NotedRowsLayout {
 public:
  using NotedRowsLayout::NotedRowsLayout;

 protected:
  // Rows() calls this only when `result` is set, so the dereference needs no check. The round trip
  // comes from the answer record, not from the decoded string.
  Result<std::vector<std::string>> Cells(const AgentAnswer& a) const override {
    Result<std::vector<std::string>> out;
    auto pong = protocol::DecodeStringResult(*a.result);
    if (!pong.ok()) {
      out.err = pong.err;
      return out;
    }
    out.value = {PingLine(pong.value, a.rtt)};
    return out;
  }
};

class OSInfoRows : public NotedRowsLayout {
 public:
  using NotedRowsLayout::NotedRowsLayout;

 protected:
  Result<std::vector<std::string>> Cells(const AgentAnswer& a) const override {
    Result<std::vector<std::string>> out;
    auto members = protocol::DecodeObjectMembers(*a.result);
    if (!members.ok()) {
      out.err = members.err;
      return out;
    }
    // Placeholders in the order OS, ARCH, CPUS. A member the agent left out keeps its "-", members
    // may come in any order, unknown ones are ignored, and a repeated one leaves its last value.
    out.value = {"-", "-", "-"};
    for (const auto& [key, value] : members.value) {
      const char* keys[] = {"os", "arch", "cpus"};
      for (size_t i = 0; i < 3; i++) {
        if (key == keys[i]) out.value[i] = Sanitize(value);
      }
    }
    return out;
  }
};

class ScanRows : public AnswerLayout {
 public:
  // The column order matters beyond the header: the body below changes NAME and STARTED by their
  // indexes 2 and 6, so a column inserted before them must shift both.
  ScanRows(size_t hostWidth, size_t width, int64_t now)
      : columns_{{"HOST", false, hostWidth},     {"PID", true, kPIDWidth},
                 {"NAME", false, kNameWidth},    {"CPU%", true, kPercentWidth},
                 {"MEM%", true, kPercentWidth},  {"STATE", false, kStateWidth},
                 {"STARTED", false, kTimeWidth}, {"SOCKETS", false}},
        width_(width) {
    // The widths fixed here stand for the rows to come, laid out by the one-shot table's rule.
    fit_ = FitScan(columns_, {}, width_, now);
    // This must precede the sum below, which has to see the short STARTED width to know how much
    // room is left.
    if (fit_.start.brief) columns_[6].minWidth = kShortTimeWidth;
    if (fit_.nameWidth > 0) columns_[2].minWidth = fit_.nameWidth;
    if (width_ > 0 && fit_.nameWidth == 0) {
      // A longer name takes what room the line has left (that row alone then stands out), and
      // is cut where it would push the row past the width.
      size_t row = 0;
      for (const Column& c : columns_) row += std::max(c.minWidth, DisplayWidth(c.header)) + 2;
      // Each column was counted with a gap of 2, but the last has none after it, hence `width_ +
      // 2`. With HOST at 10 and full times the sum is 91, so a width of 100 leaves 102 - 91 = 11
      // and names may reach 15 + 11 = 26. The comparison keeps the unsigned subtraction from
      // wrapping.
      fit_.nameWidth = kNameWidth + (width_ + 2 > row ? width_ + 2 - row : 0);
    }
  }
  std::vector<std::string> Header() const override {
    return {RenderSocketTable(columns_, {}, width_)[0]};
  }
  ShownAnswer Rows(const AgentAnswer& a) const override {
    const std::string host = Sanitize(a.agent.label);
    ShownAnswer shown;
    std::vector<SocketRow> rows;
    if (!a.result) {
      rows.push_back(SocketRow{{host}, {}, ProblemText(a)});
    } else if (auto scan = protocol::DecodeScanResult(*a.result); !scan.ok()) {
      rows.push_back(SocketRow{{host}, {}, scan.err.message()});
      shown.ok = false;
    } else if (!scan.value.Processes || scan.value.Processes->empty()) {
      rows.push_back(SocketRow{{host}, {}, "no process matched"});
    } else {
      for (const protocol::ProcessInfo& p : *scan.value.Processes) {
        SocketRow row = ScanRowOf(p, fit_.start);
        // Index 1 is NAME only until HOST is inserted in front; done after the insert, this would
        // cut the PID instead.
        ApplyNameFit(fit_, 1, row);
        row.cells.insert(row.cells.begin(), host);
        rows.push_back(std::move(row));
      }
    }
    shown.lines = RenderSocketTable(columns_, rows, width_, 3);
    // Every call renders its own header line; it is dropped because Header() has already given it.
    shown.lines.erase(shown.lines.begin());
    return shown;
  }

 private:
  std::vector<Column> columns_;
  size_t width_;
  ScanFit fit_;
};

class CallRows : public AnswerLayout {
 public:
  std::vector<std::string> Header() const override { return {}; }
  ShownAnswer Rows(const AgentAnswer& a) const override {
    const std::string who = HostName(a.agent) + " (" + Sanitize(a.agent.address) + "): ";
    // The result is not decoded, so `ok` is true in every case. A result goes through
    // SanitizeJSON, which keeps it valid JSON on one line, while a problem is plain text and goes
    // through Sanitize.
    return {{who + (a.result ? SanitizeJSON(*a.result) : Sanitize(ProblemText(a)))}, true};
  }
};

}  // namespace

std::string ProblemText(const AgentAnswer& a) {
  if (a.errorCode) return "error " + std::to_string(*a.errorCode) + ": " + a.problem;
  return a.problem;
}

// HOST and ADDRESS are measured over all picked agents before any has answered. ANSWER comes last,
// so nothing after it depends on its width.
std::unique_ptr<AnswerLayout> PingLayout(const std::vector<PickedAgent>& picked, size_t width) {
  return std::make_unique<PingRows>(std::vector<Column>{{"HOST", false, WidestName(picked)},
                                                        {"ADDRESS", false, WidestAddress(picked)},
                                                        {"ANSWER", false}},
                                    width);
}

// OS and ARCH cannot be measured ahead, so they reserve 5 columns, enough for "linux" and "amd64".
std::unique_ptr<AnswerLayout> OSInfoLayout(const std::vector<PickedAgent>& picked, size_t width) {
  return std::make_unique<OSInfoRows>(std::vector<Column>{{"HOST", false, WidestName(picked)},
                                                          {"ADDRESS", false, WidestAddress(picked)},
                                                          {"OS", false, 5},
                                                          {"ARCH", false, 5},
                                                          {"CPUS", true}},
                                      width);
}

std::unique_ptr<AnswerLayout> ScanLayout(const std::vector<PickedAgent>& picked, size_t width,
                                         int64_t now) {
  // Uses the label, not the name, since this table has no ADDRESS column to tell agents of the
  // same name apart.
  return std::make_unique<ScanRows>(WidestLabel(picked), width, now);
}

std::unique_ptr<AnswerLayout> CallLayout(const std::vector<PickedAgent>&, size_t) {
  return std::make_unique<CallRows>();
}

std::string AnswerJSONLine(const AgentAnswer& a, bool withRTT) {
  json::Writer w;
  w.BeginObject();
  w.Key("id");
  w.String(a.agent.id);
  w.Key("agent");
  w.String(a.agent.name);
  w.Key("address");
  w.String(a.agent.address);
  if (!a.agent.hub.empty()) {
    w.Key("hub");
    w.String(a.agent.hub);
  }
  if (a.result) {
    w.Key("result");
    // Inserted as it is, so the result must already be valid JSON. Any line breaks inside it are
    // removed by SanitizeJSON at the end, which keeps the object on one line.
    w.Raw(*a.result);
    if (withRTT) {
      w.Key("rtt_us");
      // The cast drops the fraction: 412.9 microseconds are written as 412.
      w.Int(std::chrono::duration_cast<std::chrono::microseconds>(a.rtt).count());
    }
  } else {
    w.Key("error");
    w.BeginObject();
    if (a.errorCode) {
      w.Key("code");
      w.Int(*a.errorCode);
    }
    w.Key("message");
    w.String(a.problem);
    w.EndObject();
  }
  w.EndObject();
  return SanitizeJSON(w.str());
}

}  // namespace hostagent::hostctl
