"""A failure reported from a pytest-xdist worker, which sends it to the
controller through execnet, names its test and shows what differed, whatever
characters the comparison held."""

import execnet
import pytest


def test_a_failure_holding_a_lone_surrogate_reaches_the_controller(pytestconfig):
    name = "pool-worker-\udcc3"  # a thread name the kernel cut inside 'é'
    with pytest.raises(AssertionError) as failure:
        assert name == "pool-worker-é"
    report = pytest.TestReport(
        nodeid="tests/test_names.py::test_cut",
        location=("tests/test_names.py", 0, "test_cut"),
        keywords={},
        outcome="failed",
        longrepr=failure.getrepr(),
        when="call",
        sections=[("Captured stderr call", name)],
    )
    assert "\udcc3" in str(report.longrepr)  # the diff holds the name as it is
    hook = pytestconfig.hook
    data = hook.pytest_report_to_serializable(config=pytestconfig, report=report)
    sent = execnet.loads(execnet.dumps(data))  # what a worker's channel does
    received = hook.pytest_report_from_serializable(config=pytestconfig, data=sent)
    assert received.nodeid == "tests/test_names.py::test_cut"
    assert "+ pool-worker-\\udcc3" in received.longreprtext
    assert received.sections == [("Captured stderr call", "pool-worker-\\udcc3")]
