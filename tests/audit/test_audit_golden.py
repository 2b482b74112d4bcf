"""The golden audit logs (written by audit_test from compiled maps run
through the engine) are well-formed XML and hold exactly the sections their
levels and outcome ask for."""

import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

GOLDEN = Path(__file__).resolve().parent / "golden"

# name: (bursts as (count, engine data kept, execution log), summary status,
#        map settings, data settings)
EXPECTED = {
    "always_warning": ([(1, True, True), (2, True, True)], "Warning", True, True),
    "summary_only_clean": ([], "Valid", False, False),
    "onerror_failing": ([(2, True, True)], "Error", True, True),
    "onwarning_warning": ([(2, True, True)], "Warning", True, True),
    "data_always_exec_never": ([(1, True, False), (2, True, False)], "Warning", False, False),
    "data_onerror_exec_always": ([(1, False, True), (2, True, True)], "Error", False, False),
    "summary_forced_failure": ([], "Error", False, True),
    "function_failed": ([], "Error", False, False),
}


def test_every_golden_log_is_listed():
    assert sorted(p.stem for p in GOLDEN.glob("*.log")) == sorted(EXPECTED)


@pytest.mark.parametrize("name", sorted(EXPECTED))
def test_golden_log_holds_the_sections_of_its_levels(name):
    bursts, summary, map_settings, data_settings = EXPECTED[name]
    root = ET.fromstring((GOLDEN / f"{name}.log").read_text())
    assert root.tag == "MapAudit"
    assert root.get("StartTime")
    assert root.findtext("Platform").startswith("Launcher for ")

    found = []
    for b in root.findall("Burst"):
        log = b.find("ExecutionLog")
        found.append((int(b.get("count")), bool(b.findall("Card")), log is not None))
        if log is not None:
            assert [e.tag for e in log] == ["inputstatus", "outputstatus"]
    assert found == bursts

    s = root.find("ExecutionSummary")
    assert s.get("MapStatus") == summary
    reports = [e.tag for e in s if e.tag.endswith("Report")]
    assert reports == ["SourceReport", "TargetReport"]
    for r in s.iter("SourceReport"):
        assert r.findtext("Message") == "Data read successfully"
        assert r.findtext("Settings").endswith("/orders.txt")

    assert (root.find("MapSettings") is not None) == map_settings
    assert (root.find("DataSettings") is not None) == data_settings
    if data_settings:
        cards = [e.tag for e in root.find("DataSettings")]
        assert cards == ["InputData", "OutputData"]


def test_engine_text_of_a_failed_function_is_kept_as_text():
    root = ET.fromstring((GOLDEN / "function_failed.log").read_text())
    message = root.find("ExecutionSummary").findtext("Message")
    assert message.endswith(':EXIT "lookup" failed (-7): the <lookup> & its table are gone')
    assert root.find("ExecutionSummary").get("mapreturn") == "30"
