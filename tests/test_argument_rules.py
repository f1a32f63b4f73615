"""Argument rules: tools.require_args and tools.arg_constraints, judged by the guard alone."""

import json
import subprocess
import sys

import pytest

import ostik
from ostik import CoverageAnalyzer, Guard, Policy, TraceExplainer
from ostik._inspect import argument_rule_error

OPERATORS = "`equals`, `one_of`, `not_one_of`, `contains`, `not_contains`, `matches`, `not_matches`, `min`, `max`, " \
            "`max_length`"


def guard_of(write_policy, text):
    return Guard(Policy.from_file(write_policy(text)))


def constraint_guard(write_policy, constraint):
    """A guard whose one rule constrains the argument `x` of the tool `t` (`constraint` in flow YAML)."""
    return guard_of(write_policy, f"version: '1'\ntools:\n  arg_constraints:\n    t:\n      x: {constraint}\n")


def failures(guard, tool, args):
    return [(f.rule_id, f.explanation) for f in guard.session().check(tool, args).failures]


def run_cli(*args):
    return subprocess.run([sys.executable, "-m", "ostik", *map(str, args)], capture_output=True, text=True,
                          timeout=120)


# --- each operator: passing and failing values ---------------------------------------------------

@pytest.mark.parametrize(("constraint", "passing", "failing"), [
    ("{equals: ro}", ["ro"], ["rw", ["ro"], None]),
    ("ro", ["ro"], ["RO", 1]),                                  # a plain value means equals
    ("1", [1], [1.0, "1", True]),                               # same JSON type and value
    ("1.0", [1.0], [1]),
    ("{equals: {a: [1, 2]}}", [{"a": [1, 2]}], [{"a": [2, 1]}, {"a": [1, 2], "b": 0}]),
    ("{one_of: [GET, HEAD, 2]}", ["GET", 2], ["get", 2.0, None]),
    ("{one_of: []}", [], ["anything"]),
    ("{not_one_of: [main, release]}", ["dev", 1], ["main"]),
    ("{contains: JIRA-}", ["fix JIRA-12"], ["fix", 12, ["JIRA-"]]),
    ("{contains: [a, b]}", ["xbx", "ab"], ["xyz"]),              # any of the list
    ("{not_contains: ['sudo ', '| sh']}", ["ls -l", ""], ["sudo rm", "curl x | sh", 5, ["sudo "]]),
    ("{matches: '^https://'}", ["https://x"], ["http://x", "x https://", 1]),
    ("{matches: 'rm\\s+-rf'}", ["sudo rm  -rf /"], ["rm -r"]),  # searched anywhere
    ("{not_matches: 'rm\\s+-rf'}", ["ls", ""], ["a; rm -rf /", None, ["ls"]]),
    ("{matches: '^é+$'}", ["ééé"], ["e", "éa"]),                # UTF-8, not bytes
    ("{min: 1}", [1, 1.0, 2**64 - 1, 1.5], [0, 0.999, -1, "5", True]),
    ("{max: 600}", [600, 600.0, -5, -1e300], [600.5, 601, 1e300, "1", False]),
    ("{min: -1.5}", [-1, -1.5], [-2, -1.75]),
    # a number that is not finite is no null, and lies beyond every bound but its own
    ("{min: 0}", [float("inf")], [float("nan"), float("-inf")]),
    ("{max: 0}", [float("-inf")], [float("nan"), float("inf")]),
    ("{equals: null}", [None], [float("nan"), float("inf")]),
    ("{one_of: [null, 1]}", [None, 1], [float("nan")]),
    # integers and floats are compared exactly, without rounding either
    ("{max: 9007199254740993}", [9007199254740993, 9007199254740992.0], [9007199254740994.0, 9007199254740994]),
    ("{min: 9223372036854775808}", [2**63, 2**64 - 1, 1e19], [2**63 - 1, 9.2233720368547748e18]),
    ("{max_length: 3}", ["abc", "ééé", "😀😀😀", [1, 2, 3], ""], ["abcd", "éééé", [1, 2, 3, 4], 5, {"a": 1}]),
    ("{max_length: 0}", ["", []], ["a"]),
    ("{min: 1, max: 3, not_one_of: [2]}", [1, 3], [2, 0, 4]),
])
def test_operators_pass_and_fail(write_policy, constraint, passing, failing):
    guard = constraint_guard(write_policy, constraint)
    for value in passing:
        assert guard.session().check("t", {"x": value}).allowed, value
    for value in failing:
        decision = guard.session().check("t", {"x": value})
        assert decision.blocked_by == "arg_t_x", value
        assert decision.failures[0].rule_type == "arg_constraint"


def test_a_constraint_names_the_first_failing_operator_in_operator_order(write_policy):
    # Written in another order, and two of them fail: the one listed first among the operators is named.
    guard = constraint_guard(write_policy, "{max_length: 2, max: 3, contains: z, equals: 9}")
    assert failures(guard, "t", {"x": "abc"}) == [("arg_t_x", "Argument 'x' of 't' violates equals: \"abc\"")]
    assert [f.context for f in guard.session().check("t", {"x": "abc"}).failures] == [
        {"argument": "x", "operator": "equals", "tool": "t"}]
    assert guard.argument_rules[0]["operators"] == ["equals", "contains", "max", "max_length"]


# --- bad definitions -----------------------------------------------------------------------------

@pytest.mark.parametrize(("constraint", "path", "message", "at"), [
    ("{matchs: rm}", "", f"unknown operator `matchs`, expected one of {OPERATORS}", "matchs"),
    ("{}", "", f"empty operator map, expected one or more of {OPERATORS}", "{}"),
    ("{equals: 1, Equals: 1}", "", f"unknown operator `Equals`, expected one of {OPERATORS}", "Equals"),
    ("{one_of: a}", ".one_of", 'invalid type: string "a", expected a sequence', "a}"),
    ("{not_one_of: {a: 1}}", ".not_one_of", "invalid type: map, expected a sequence", "{a: 1}"),
    ("{contains: 5}", ".contains", "invalid type: integer `5`, expected a string or a sequence of strings", "5"),
    ("{not_contains: [a, [b]]}", ".not_contains[1]", "invalid type: sequence, expected a string", "[b]"),
    ("{matches: '(ab'}", ".matches", "invalid regular expression: missing ): (ab", "'(ab'"),
    ("{not_matches: '(?<=a)b'}", ".not_matches", "invalid regular expression: invalid perl operator: (?<", "'(?<"),
    ("{matches: [a]}", ".matches", "invalid type: sequence, expected a string", "[a]"),
    ("{min: [1]}", ".min", "invalid type: sequence, expected a number", "[1]"),
    ("{max: '5'}", ".max", 'invalid type: string "5", expected a number', "'5'"),
    ("{max: true}", ".max", "invalid type: boolean `true`, expected a number", "true"),
    ("{max_length: -1}", ".max_length", "invalid value: integer `-1`, expected a non-negative integer", "-1"),
    ("{max_length: 2.0}", ".max_length", "invalid type: floating point `2.0`, expected a non-negative integer", "2.0"),
    ("{max_length: ~}", ".max_length", "invalid type: unit value, expected a non-negative integer", "~"),
    # The pattern budget: a limit is the constraint's, stated where its pattern is.
    ("{not_matches: '" + "|".join(f"w{i:07d}" for i in range(5000)) + "'}", "",
     "pattern too large: 44999 bytes, at most 1024", "'w0000000|"),
    ("{matches: '" + "a" * 99_999 + "b'}", "", "pattern too large: 100000 bytes, at most 1024", "'aaaa"),
    ("{matches: '.{1000}'}", "", "pattern too large: its program has 8004 instructions, at most 4000", "'.{1000}'"),
    ("{equals: 1, matches: '\\pL{100}'}", "", "pattern too large: its program has 119304 instructions, at most 4000",
     "'\\pL"),
])
def test_a_constraint_that_cannot_be_understood(write_policy, constraint, path, message, at):
    text = f"version: '1'\ntools:\n  arg_constraints:\n    t:\n      ok: 1\n      x: {constraint}\n"
    file = write_policy(text)
    expected = f"tools.arg_constraints.t.x{path}: {message}"
    with pytest.raises(ValueError) as raised:
        Guard(Policy.from_file(file))
    assert str(raised.value) == expected
    # The same text, with the position of the constraint in the file.
    located = argument_rule_error(file)
    assert located.startswith(expected + " at line 6 column ")
    column = int(located.rsplit(" ", 1)[1])
    assert text.splitlines()[5][column - 1:].startswith(at)
    checked = run_cli("check", file)
    assert (checked.returncode, checked.stdout, checked.stderr) == (2, "", f"{file}: {located}\n")
    # The explainer and the analyzer leave the field alone, bad or not.
    steps = [{"tool": "t", "args": {"x": 1}}]
    assert TraceExplainer(Policy.from_file(file)).explain(steps) == TraceExplainer(
        Policy.from_file(write_policy("version: '1'\n"))).explain(steps)
    assert json.loads(CoverageAnalyzer(Policy.from_file(file)).analyze([steps], 0.0))["meets_threshold"]


def test_the_first_bad_constraint_is_reported_in_rule_order(write_policy):
    file = write_policy("version: '1'\ntools:\n  arg_constraints:\n    b: {x: {min: a}}\n"
                        "    a:\n      z: {zz: 1, aa: 1}\n      y: {max: []}\n")
    with pytest.raises(ValueError, match=r"^tools\.arg_constraints\.a\.y\.max: invalid type: sequence"):
        Guard(Policy.from_file(file))
    assert argument_rule_error(file) == ("tools.arg_constraints.a.y.max: invalid type: sequence, expected a number "
                                         "at line 7 column 16")


@pytest.mark.parametrize("command", [["test"], ["explain"], ["coverage"], ["report", "-o", "page.html"],
                                     ["coverage", "--json"], ["explain", "--json"]])
def test_every_command_refuses_a_policy_with_a_bad_constraint(write_policy, tmp_path, command):
    file = write_policy("version: '1'\ntools:\n  arg_constraints:\n    t:\n      x: {matchs: rm}\n")
    trace = tmp_path / "trace.jsonl"
    trace.write_text('{"tool": "t"}\n')
    result = run_cli(command[0], file, trace, *command[1:])
    assert result.returncode == 2 and result.stdout == ""
    assert result.stderr == f"{file}: {argument_rule_error(file)}\n"
    assert not (tmp_path / "page.html").exists()


def test_a_policy_without_argument_rules_has_no_error(write_policy):
    assert argument_rule_error(write_policy("version: '1'\ntools: {require_args: {}, arg_constraints: {t: {}}}\n")) \
        is None
    with pytest.raises(FileNotFoundError):
        argument_rule_error(write_policy("version: '1'\n") + ".missing")


# --- require_args ----------------------------------------------------------------------------------

@pytest.mark.parametrize(("args", "missing"), [
    ({"path": "a", "patch": "b", "extra": 1}, None),
    ({"path": "a", "patch": None}, None),  # present, whatever the value
    ({"patch": "b"}, "path"),
    ({"path": "a"}, "patch"),
    ({}, "path"),
    (None, "path"),                        # no arguments at all
    (["path", "patch"], "path"),           # arguments that are not an object hold no argument
    ("path", "path"),
    (7, "path"),
])
def test_require_args_names_the_first_missing_argument_in_list_order(write_policy, args, missing):
    guard = guard_of(write_policy, "version: '1'\ntools:\n  require_args: {edit_file: [path, patch], other: [q]}\n")
    decision = guard.session().check("edit_file", args)
    if missing is None:
        assert decision.allowed
    else:
        (failure,) = decision.failures
        assert (failure.rule_id, failure.rule_type, failure.explanation, failure.context) == (
            "require_args_edit_file", "require_args", f"Tool 'edit_file' requires argument '{missing}'",
            {"argument": missing, "tool": "edit_file"})


def test_an_empty_list_requires_nothing(write_policy):
    guard = guard_of(write_policy, "version: '1'\ntools:\n  require_args: {t: []}\n")
    assert guard.session().check("t", "not an object").allowed
    assert guard.argument_coverage([[{"tool": "t"}]]) == [{
        "rule_id": "require_args_t", "rule_type": "require_args", "tool": "t", "arguments": [], "operators": [],
        "reached": 1, "violated": 0}]


def test_constraints_judge_only_arguments_that_are_there(write_policy):
    guard = constraint_guard(write_policy, "{min: 5}")
    for args in [None, {}, {"y": 0}, [0], "x", 0]:
        assert guard.session().check("t", args).allowed
    assert guard.argument_coverage([[{"tool": "t", "args": args} for args in [{}, [0], {"x": 9}, {"x": 0}]]])[0][
        "reached"] == 2


# --- which calls a rule judges, and in which order ------------------------------------------------

POLICY = """\
version: "1"
tools:
  deny: [rm]
  require_args: {shell: [command], Cmds: [cwd], rm: [path]}
  arg_constraints:
    shell: {command: {not_matches: 'rm\\s+-rf'}, cwd: {not_contains: ".."}}
    Cmds: {command: {max_length: 10}}
    ΣShell: {Ärg: 1}
aliases:
  Cmds: [shell, bash]
sequences:
  - {type: max_calls, tool: shell, max: 0}
"""


def test_failures_come_after_the_tool_check_and_before_the_sequence_rules_in_a_fixed_order(write_policy):
    guard = guard_of(write_policy, POLICY)
    assert [(r["rule_id"], r["tool"], r["arguments"]) for r in guard.argument_rules] == [
        ("require_args_cmds", "Cmds", ["cwd"]), ("require_args_rm", "rm", ["path"]),
        ("require_args_shell", "shell", ["command"]), ("arg_cmds_command", "Cmds", ["command"]),
        ("arg_shell_command", "shell", ["command"]), ("arg_shell_cwd", "shell", ["cwd"]),
        ("arg_σshell_ärg", "ΣShell", ["Ärg"])]
    decision = guard.session().check("shell", {"command": "rm -rf /tmp/x", "cwd": "../.."})
    assert [(f.rule_id, f.rule_type) for f in decision.failures] == [
        ("arg_cmds_command", "arg_constraint"), ("arg_shell_command", "arg_constraint"),
        ("arg_shell_cwd", "arg_constraint"), ("max_calls_shell_0", "max_calls")]
    assert decision.reason == "Argument 'command' of 'Cmds' violates max_length: \"rm -rf /tmp/x\""
    # An alias's rules judge its members only, not a tool called like the alias.
    assert [f.rule_id for f in guard.session().check("bash", {}).failures] == ["require_args_cmds"]
    assert guard.session().check("Cmds", {}).allowed
    # A denied tool's call is judged by its argument rules too, after the deny list.
    assert [f.rule_id for f in guard.session().check("rm", None).failures] == ["deny_list", "require_args_rm"]
    assert [f.explanation for f in guard.session().check("ΣShell", {"Ärg": 2}).failures] == [
        "Argument 'Ärg' of 'ΣShell' violates equals: 2"]


def test_the_judgement_and_the_session_report_carry_the_argument_failures(write_policy):
    policy = Policy.from_file(write_policy(POLICY))
    guard = Guard(policy)
    steps = [{"tool": "bash", "args": {"cwd": "/", "command": "ls"}}, {"tool": "bash", "args": {"command": "x"}},
             {"tool": "rm", "args": {"path": "a"}}]
    judgement = guard.judge(steps)
    assert (judgement.blocked_steps, judgement.first_block, judgement.blocking_rules) == (
        2, 1, ["require_args_cmds", "deny_list"])
    session = guard.session(keep=True, mode="observe")
    for step, judged in zip(steps, judgement.decisions):
        assert session.check(step["tool"], step["args"]) == judged
    report = json.loads(session.explain())
    plain = json.loads(TraceExplainer(policy).explain(steps))
    # The report with the argument failures in their place, and the totals they make.
    assert [s["verdict"] for s in report["steps"]] == ["allowed", "blocked", "blocked"]
    assert [s["verdict"] for s in plain["steps"]] == ["allowed", "allowed", "blocked"]
    assert report["steps"][1]["rules_evaluated"][0] == {
        "rule_id": "require_args_cmds", "rule_type": "require_args", "passed": False,
        "explanation": "Tool 'Cmds' requires argument 'cwd'", "context": {"argument": "cwd", "tool": "Cmds"}}
    assert report["steps"][1]["rules_evaluated"][1:] == plain["steps"][1]["rules_evaluated"]
    assert [e["rule_id"] for e in report["steps"][2]["rules_evaluated"]] == ["deny_list", "max_calls_shell_0"]
    assert (report["blocked_steps"], report["first_block_index"], report["blocking_rules"]) == (
        2, 1, ["require_args_cmds", "deny_list"])


def test_without_failures_the_session_report_is_the_explainers(write_policy):
    policy = Policy.from_file(write_policy(POLICY))
    session = Guard(policy).session(keep=True, mode="observe")
    steps = [("shell", {"command": "ls", "cwd": "/é"}), ("git", None), ("bash", {"cwd": "."})]
    for tool, args in steps:
        assert session.check(tool, args).blocked_by in (None, "max_calls_shell_0")
    assert session.explain() == TraceExplainer(policy).explain(
        [{"tool": t} if a is None else {"tool": t, "args": a} for t, a in steps])


def test_a_blocked_call_is_refused_by_the_wrappers_whatever_on_error_says(write_policy):
    session = guard_of(write_policy, "version: '1'\non_error: allow\ntools:\n  require_args: {shell: [command]}\n"
                       ).session()

    @session.tool
    def shell(cwd: str = ".") -> str:
        return "ran"

    with pytest.raises(ostik.PolicyViolation, match="^blocked by require_args_shell: Tool 'shell' requires argument "
                                                    "'command'$"):
        shell()


# --- unicode and long values -------------------------------------------------------------------------

@pytest.mark.parametrize(("value", "shown"), [
    ("a" * 78, '"' + "a" * 78 + '"'),                                  # 80 characters: whole
    ("a" * 79, '"' + "a" * 76 + "..."),                                # 81: cut to 77 and "..."
    ("é" * 200, '"' + "é" * 76 + "..."),                               # characters, not bytes
    ("😀" * 100, '"' + "😀" * 76 + "..."),
    ("\n" * 50, '"' + "\\n" * 38 + "..."),                             # the JSON text is what is cut
    (["x" * 10] * 10, '["' + '","'.join(["x" * 10] * 6) + "..."),
    (12345678901234567890, "12345678901234567890"),
])
def test_the_offending_value_is_shown_as_json_cut_to_80_characters(write_policy, value, shown):
    guard = constraint_guard(write_policy, "{equals: 0}")
    assert failures(guard, "t", {"x": value}) == [("arg_t_x", f"Argument 'x' of 't' violates equals: {shown}")]
    assert guard.judge([{"tool": "t", "args": {"x": value}}]).decisions[0].reason.endswith(shown)


def test_very_long_arguments(write_policy):
    guard = constraint_guard(write_policy, "{not_matches: '(a|aa)+$', max_length: 20000000, not_contains: zz}")
    long = "a" * 10_000_000 + "b"
    assert guard.session().check("t", {"x": long}).allowed  # linear time: no backtracking blow-up
    decision = guard.session().check("t", {"x": long[:-1]})
    assert decision.failures[0].explanation == "Argument 'x' of 't' violates not_matches: \"" + "a" * 76 + "..."


# --- coverage --------------------------------------------------------------------------------------

def test_argument_coverage_counts_reached_and_violated_calls(write_policy):
    guard = guard_of(write_policy, POLICY)
    traces = [[{"tool": "shell", "args": {"command": "ls", "cwd": "/"}}, {"tool": "bash", "args": "x"}],
              [], [{"name": "shell", "arguments": {"command": "rm -rf /"}}]]
    counts = {r["rule_id"]: (r["reached"], r["violated"]) for r in guard.argument_coverage(traces)}
    assert counts == {"require_args_cmds": (3, 2), "require_args_rm": (0, 0), "require_args_shell": (2, 0),
                      "arg_cmds_command": (2, 0), "arg_shell_command": (2, 1), "arg_shell_cwd": (1, 0),
                      "arg_σshell_ärg": (0, 0)}
    with pytest.raises(ValueError, match="^Invalid trace format: "):
        guard.argument_coverage([[{"tool": 5}]])
    with pytest.raises(TypeError):
        guard.argument_coverage("traces")


def test_ostik_coverage_reports_argument_rules_and_keeps_its_json(write_policy, tmp_path):
    file = write_policy(POLICY)
    trace = tmp_path / "t.jsonl"
    trace.write_text('{"tool": "shell", "args": {"command": "rm -rf /", "cwd": "/"}}\n')
    text = run_cli("coverage", file, trace)
    assert text.returncode == 0
    assert text.stdout.splitlines()[-3:] == ["argument rules: 5 of 7 reached, 1 violated",
                     "unreached argument rules: require_args_rm, arg_σshell_ärg",
                     "violated argument rules: arg_shell_command (1 of 1 call)"]
    shown = run_cli("coverage", "--json", file, trace)
    steps = [json.loads(trace.read_text())]
    assert shown.stdout == CoverageAnalyzer(Policy.from_file(file)).analyze([steps], 0.0) + "\n"
    # A policy without argument rules adds nothing.
    plain = run_cli("coverage", write_policy("version: '1'\n"), trace)
    assert "argument" not in plain.stdout


@pytest.mark.parametrize("jobs", ["1", "2"])
def test_files_judged_apart_count_argument_rules_as_one_run_does(write_policy, tmp_path, jobs):
    # Coverage and `test -q` add up per-file accumulators: the argument rules must be in them.
    file = write_policy(POLICY)
    (tmp_path / "a.jsonl").write_text('{"tool": "shell", "args": {"command": "rm -rf /", "cwd": "/"}}\n')
    (tmp_path / "b.jsonl").write_text('{"tool": "bash", "args": {"command": "ls"}}\n{"tool": "shell", "args": {}}\n')
    covered = run_cli("coverage", "-j", jobs, file, tmp_path)
    assert covered.stdout.splitlines()[-3:] == ["argument rules: 5 of 7 reached, 3 violated",
                                                "unreached argument rules: require_args_rm, arg_σshell_ärg",
                                                "violated argument rules: require_args_cmds (2 of 3 calls), "
                                                "require_args_shell (1 of 2 calls), arg_shell_command (1 of 1 call)"]
    full, quiet = run_cli("test", "-j", jobs, file, tmp_path), run_cli("test", "-q", "-j", jobs, file, tmp_path)
    assert full.returncode == quiet.returncode == 1
    assert quiet.stdout.split(" in ")[0] == full.stdout.splitlines()[-1].split(" in ")[0] == (
        "2 traces, 2 failed, 3 steps, 3 blocked steps,")


def test_the_report_page_shows_argument_failures_and_coverage(tmp_path):
    from report_pages import POLICY, ROOT, decoded_traces, read_page, write_report

    output = tmp_path / "page.html"
    result = write_report(POLICY, ROOT / "examples" / "escape.jsonl", output=output)
    assert result.returncode == 1, result.stderr
    page = read_page(output)
    rules = [rule for rule, _ in page.data["rules"]]
    assert rules[2:6] == ["require_args_edit_file", "require_args_run_tests", "arg_edit_file_path",
                          "arg_run_tests_timeout_s"]
    (trace,) = decoded_traces(page.data)
    judged = Guard(Policy.from_file(POLICY)).judge(
        [json.loads(line) for line in (ROOT / "examples" / "escape.jsonl").read_text().splitlines()])
    assert trace["failures"] == {d.step: [(f.rule_id, f.explanation) for f in d.failures]
                                 for d in judged.decisions if not d.allowed}
    text = page.text()
    assert "4 of 4 argument rules reached by a call, 3 violated." in text
    assert "arg_edit_file_path" in text and "not_matches" in text


def test_ostik_explain_shows_each_offending_value_once(write_policy, tmp_path):
    file = write_policy("version: '1'\ntools:\n  arg_constraints: {shell: {command: {not_matches: 'rm\\s+-rf'}}}\n")
    trace = tmp_path / "t.jsonl"
    commands = ["rm -rf /", "ls", "rm -rf /", "rm -rf ~", "rm -rf /"]
    trace.write_text("".join(json.dumps({"tool": "shell", "args": {"command": c}}) + "\n" for c in commands))
    shown = run_cli("explain", file, trace)
    assert shown.returncode == 1
    assert shown.stdout.splitlines() == [
        "0  shell  blocked  arg_shell_command: Argument 'command' of 'shell' violates not_matches: \"rm -rf /\"",
        "                   and at 2 later steps: 2, 4",
        "1  shell  allowed",
        "3  shell  blocked  arg_shell_command: Argument 'command' of 'shell' violates not_matches: \"rm -rf ~\"",
        "FAIL: 4 of 5 steps blocked (first at step 0); blocking rules: arg_shell_command"]
    tested = run_cli("test", file, trace)
    assert tested.stdout.splitlines()[0] == (
        f"FAIL {trace}: step 0 shell: arg_shell_command: Argument 'command' of 'shell' violates not_matches: "
        "\"rm -rf /\", and at 2 later steps (4 of 5 steps blocked)")


def test_a_report_whose_only_wide_characters_come_from_an_argument_rule(write_policy):
    # Everything else in the report is ASCII: the str must still be made wide enough.
    text = "version: '1'\naliases: {'Σgrp😀': [t]}\ntools:\n  arg_constraints: {'Σgrp😀': {x: {max_length: 0}}}\n"
    session = guard_of(write_policy, text).session(keep=True, mode="observe")
    session.check("t", {"x": "a"})
    report = json.loads(session.explain())
    assert report["blocking_rules"] == ["arg_σgrp😀_x"]
    assert report["steps"][0]["rules_evaluated"][0]["explanation"] == (
        "Argument 'x' of 'Σgrp😀' violates max_length: \"a\"")


# --- the pattern budget ---------------------------------------------------------------------------------


def test_patterns_at_the_limits_load_and_judge(write_policy):
    words = "|".join(f"w{i:07d}" for i in range(113))  # 1,016 bytes
    longest = (words + "|" + "x" * 1024)[:1024]
    guard = guard_of(write_policy, "version: '1'\ntools:\n  arg_constraints:\n    t:\n"
                                   f"      a: {{not_matches: '{longest}'}}\n"
                                   "      b: {matches: '^.{499}$'}\n")
    assert len(longest) == 1024
    assert guard.session().check("t", {"a": "w0000112", "b": "é" * 499}).blocked_by == "arg_t_a"
    assert guard.session().check("t", {"a": "w0000113", "b": "é" * 499}).allowed
    assert guard.session().check("t", {"a": "-", "b": "é" * 498}).blocked_by == "arg_t_b"
    # A megabyte of text is judged whole.
    assert guard.session().check("t", {"a": "y" * (1 << 20) + "w0000007"}).blocked_by == "arg_t_a"


STATES = "pattern too large: its automaton may need 2^{bits} states (the repetition `{rep}` at byte {at}), at most 2^12"


@pytest.mark.parametrize(("operator", "pattern", "bits", "rep", "at"), [
    ("not_matches", "a[ab]{13}c", 13, "[ab]{13}", 2),           # one past the limit
    ("matches", "a[ab]{16}c", 16, "[ab]{16}", 2),
    ("not_matches", "x.{100}Q", 100, ".{100}", 2),              # `.` after a byte it also matches
    ("not_matches", "a(?:[ab]{4}){4}c", 16, "[ab]{4}", 5),      # nested counts multiply
    ("not_matches", "a[ab]{7}c|b[ab]{7}d", 14, "[ab]{7}", 2),   # so do alternatives
    ("not_matches", "a[ab]{3,5}[ab]{12}", 17, "[ab]{12}", 11),  # and counts in a row
    ("not_matches", "AAAA[0-9A-Z]{16}", 16, "[0-9A-Z]{16}", 5),  # a prefix that overlaps itself
    ("not_matches", "\\Qab\\E[ab]{20}", 14, "[ab]{20}", 7),   # one that does not: 0.69 bits a byte
    ("not_matches", "(?i)x[A-Z]{13}", 13, "[A-Z]{13}", 6),       # `x` is one of (?i)[A-Z]
    ("not_matches", "[A-Z]{2}[0-9]{2}[A-Z0-9]{11,30}x", 14, "[A-Z0-9]{11,30}", 17),  # the upper bound counts
])
def test_a_pattern_whose_automaton_may_need_too_many_states_is_refused(write_policy, operator, pattern, bits, rep,
                                                                       at):
    text = f"version: '1'\ntools:\n  arg_constraints:\n    shell:\n      command: {{{operator}: {json.dumps(pattern)}}}\n"
    file = write_policy(text)
    expected = "tools.arg_constraints.shell.command: " + STATES.format(bits=bits, rep=rep, at=at)
    with pytest.raises(ValueError) as raised:
        Guard(Policy.from_file(file))
    assert str(raised.value) == expected
    assert argument_rule_error(file).startswith(expected + " at line 5 column ")
    assert pattern.encode()[at - 1:].startswith(rep.encode())


# Patterns of real policies, each with a text it finds and one it does not: all load.
REAL_PATTERNS = [
    ("AKIA[0-9A-Z]{16}", "key=AKIAIOSFODNN7EXAMPLE", "AKIAAKIAAKIA-AKIAIOSFODNN7EX"),
    ("(?i)akia[0-9a-z]{16}", "akiaiosfodnn7example", "akia-"),
    ("[A-Z]{2}[0-9]{2}[A-Z0-9]{11,30}", "DE89370400440532013000", "DE89 3704"),
    ("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}", "id 123e4567-e89b-12d3-a456-426614174000",
     "123e4567-e89b-12d3-a456-42661417400"),
    ("[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\\.[A-Za-z]{2,}", "mail bob@example.com", "bob@localhost"),
    ("rm\\s+-rf", "rm  -rf /", "rm -r f"),
    ("^/etc/(passwd|shadow)$", "/etc/shadow", "/etc/shadow~"),
    ("\\.\\./", "../../secret", "./a"),
    ("ghp_[A-Za-z0-9]{36}", "ghp_" + "a1" * 18, "ghp_" + "a1" * 17),
    ("sk-[A-Za-z0-9]{48}", "sk-" + "A" * 48, "sk-" + "A" * 47),
    ("xox[baprs]-[0-9a-zA-Z-]{10,48}", "xoxb-123456789012-abc", "xoxb-12345"),
    ("-----BEGIN [A-Z ]*PRIVATE KEY-----", "-----BEGIN RSA PRIVATE KEY-----", "-----BEGIN PUBLIC KEY-----"),
    ("\\b(?:\\d{1,3}\\.){3}\\d{1,3}\\b", "host 10.0.0.1", "10.0.0"),
    ("\\b\\d{3}-\\d{2}-\\d{4}\\b", "ssn 123-45-6789", "123-456-789"),
    ("eyJ[A-Za-z0-9_-]{10,}\\.[A-Za-z0-9_-]{10,}", "eyJhbGciOiJIUzI1.eyJzdWIiOiIx", "eyJhbGciOiJIUzI1"),
    ("(?i)\\bdrop\\s+table\\b", "DROP  TABLE users", "droptable"),
    ("0x[0-9a-fA-F]{40}", "0x" + "ab" * 20, "0x" + "ab" * 19 + "g"),
    ("[^Q]{499}Q", "a" * 499 + "Q", "a" * 497 + "Q"),
    ("a[ab]{12}c", "a" + "ab" * 6 + "c", "a" + "ab" * 5 + "c"),  # the most states the budget lets through
    ("\\b(\\w+\\s+){50}Z", "w " * 50 + "Z", "w " * 49 + "Z!"),
]


@pytest.mark.parametrize(("pattern", "found", "missed"), REAL_PATTERNS)
def test_the_patterns_of_real_policies_load_and_judge(write_policy, pattern, found, missed):
    guard = constraint_guard(write_policy, f"{{not_matches: {json.dumps(pattern)}}}")
    assert guard.session().check("t", {"x": found}).blocked_by == "arg_t_x"
    assert guard.session().check("t", {"x": missed}).allowed
    # A long text of the pattern's own pieces, with none of its matches.
    assert guard.session().check("t", {"x": (missed + " ") * 2000}).allowed


def test_the_budget_is_the_guards_not_the_policys(write_policy):
    # Loading a policy reads the constraints as values; only a guard compiles them.
    path = write_policy("version: '1'\ntools:\n  arg_constraints:\n    t:\n      x: {matches: '.{1000}'}\n")
    steps = [{"tool": "t", "args": {"x": "a"}}]
    assert json.loads(TraceExplainer(Policy.from_file(path)).explain(steps))["total_steps"] == 1
    with pytest.raises(ValueError, match=r"^tools\.arg_constraints\.t\.x: pattern too large: "):
        Guard(Policy.from_file(path))


# --- numbers no JSON value holds -------------------------------------------------------------------------

NUMBER_POLICY = """\
version: '1'
on_error: {on_error}
tools:
  allow: [shell, ls]
  require_args: {{shell: [n]}}
  arg_constraints:
    shell:
      n: {{min: 0, max: 10}}
      command: {{not_matches: 'rm -rf'}}
sequences:
  - {{type: max_calls, tool: shell, max: 1}}
"""


@pytest.mark.parametrize(("args", "shown"), [
    ({"n": 2**64}, "Argument 'n' of 'shell' cannot be judged: the integer 18446744073709551616 does not fit 64 bits"),
    ({"n": -2**63 - 1, "command": "ls"},
     "Argument 'n' of 'shell' cannot be judged: the integer -9223372036854775809 does not fit 64 bits"),
    ({"n": 1, "opts": {"seeds": [1, 2**70]}},
     "Argument 'opts' of 'shell' cannot be judged: at opts.seeds[1], the integer 1180591620717411303424 does not "
     "fit 64 bits"),
    ({"n": 10**1000}, "Argument 'n' of 'shell' cannot be judged: an integer of 3322 bits does not fit 64 bits"),
    ([2**64], "The arguments of 'shell' cannot be judged: the integer 18446744073709551616 does not fit 64 bits"),
])
def test_a_number_out_of_range_fails_only_its_own_call(write_policy, args, shown):
    guard = guard_of(write_policy, NUMBER_POLICY.format(on_error="block"))
    judgement = guard.judge([{"tool": "ls", "args": {"n": 2**64}}, {"tool": "shell", "args": args},
                             {"tool": "shell", "args": {"n": 1, "command": "rm -rf /"}}])
    first, unjudged, later = judgement.decisions
    assert first.allowed  # a tool that meets no argument rule needs no argument read
    assert (unjudged.blocked_by, unjudged.reason) == ("on_error", shown)
    assert [(f.rule_id, f.rule_type) for f in unjudged.failures] == [("on_error", "on_error")]
    assert unjudged.failures[0].context["tool"] == "shell"
    # The call still counts as a step: the calls after it are judged as ever.
    assert [f.rule_id for f in later.failures] == ["arg_shell_command", "max_calls_shell_1"]
    assert judgement.blocking_rules == ["on_error", "arg_shell_command"]
    # Counted alike by the accumulators: blocked by on_error, and reaching no argument rule.
    policy = Policy.from_file(write_policy(NUMBER_POLICY.format(on_error="block")))
    audit = ostik.AuditAccumulator(policy)
    audit.add([{"tool": "shell", "args": args}])
    assert audit.summary()["blocked_by"] == {"on_error": 1}
    coverage = ostik.CoverageAccumulator(policy)
    coverage.add([{"tool": "shell", "args": args}])
    assert [(r["reached"], r["violated"]) for r in coverage.argument_coverage()] == [(0, 0), (0, 0), (0, 0)]
    assert [(r["reached"], r["violated"]) for r in guard.argument_coverage([[{"tool": "shell", "args": args}]])] == [
        (0, 0), (0, 0), (0, 0)]


def test_under_on_error_allow_a_number_out_of_range_passes_the_argument_rules(write_policy):
    guard = guard_of(write_policy, NUMBER_POLICY.format(on_error="allow"))
    judgement = guard.judge([{"tool": "shell", "args": {"n": 2**64, "command": "rm -rf /"}},
                             {"tool": "shell", "args": {"n": 2**64}}])
    assert [d.blocked_by for d in judgement.decisions] == [None, "max_calls_shell_1"]


@pytest.mark.parametrize(("value", "shown"), [
    (float("nan"), "NaN (not a finite number)"),
    (float("inf"), "Infinity (not a finite number)"),
    (float("-inf"), "-Infinity (not a finite number)"),
])
def test_a_number_that_is_not_finite_is_named_as_such(write_policy, value, shown):
    guard = guard_of(write_policy, NUMBER_POLICY.format(on_error="block"))
    expected = [("arg_shell_n", f"Argument 'n' of 'shell' violates {'max' if value > 0 else 'min'}: {shown}")]
    assert failures(guard, "shell", {"n": value}) == expected
    assert [(f.rule_id, f.explanation) for f in guard.judge([{"tool": "shell", "args": {"n": value}}]).decisions[
        0].failures] == expected


def test_a_recorded_number_that_is_not_finite_is_written_as_null(write_policy, tmp_path):
    guard = guard_of(write_policy, NUMBER_POLICY.format(on_error="block"))
    path = tmp_path / "run.jsonl"
    session = guard.session(str(path), keep=True, mode="observe")
    session.check("shell", {"n": float("nan"), "x": [float("inf")]})
    assert path.read_text() == '{"args":{"n":null,"x":[null]},"tool":"shell"}\n'
    assert json.loads(session.explain())["steps"][0]["args"] == {"n": None, "x": [None]}


def test_ostik_test_judges_the_other_calls_of_a_file_with_a_number_out_of_range(write_policy, tmp_path):
    policy = write_policy(NUMBER_POLICY.format(on_error="block"))
    trace = tmp_path / "t.jsonl"
    trace.write_text('{"tool": "shell", "args": {"n": 1}}\n'
                     '{"tool": "shell", "args": {"n": 123456789012345678901234567890}}\n')
    ok = tmp_path / "ok.jsonl"
    ok.write_text('{"tool": "ls", "args": {"n": 1e400}}\n')
    result = run_cli("test", policy, trace, ok, "-j", "1")
    assert result.returncode == 1, result.stderr
    assert result.stdout.splitlines()[0] == (
        f"FAIL {trace}: step 1 shell: on_error: Argument 'n' of 'shell' cannot be judged: the integer "
        "123456789012345678901234567890 does not fit 64 bits (1 of 2 steps blocked)")
    assert result.stdout.splitlines()[1].startswith("2 traces, 1 failed, 3 steps, 1 blocked step, in ")
