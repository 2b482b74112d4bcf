"""Adapter and database cards on the real launcher: an output card of the
compression adapter gives a gzip file, a map looks each record up in a
SQLite database, an output database card inserts its records, and a
password in a database command shows in no log or trace; a failed run
rolls back its database card as the audit says."""

import gzip
import sqlite3
import subprocess
import xml.etree.ElementTree as ET

import pytest

from quortest import ipc_tmp_dir, launcher_env, start_launcher, system_home, wait_for


class Home:
    """An installation in a temporary directory: the example configuration,
    a system file made from `desc` and maps compiled from `maps`."""

    def __init__(self, root, desc, maps):
        self.home = system_home(root / "home", desc, maps)
        self.tmp = root / "tmp"
        ipc_tmp_dir(self.tmp)
        self.proc = None

    def start(self, **env):
        self.proc = start_launcher(self.home, self.tmp, env=launcher_env(self.home, self.tmp, env))
        assert wait_for(lambda: (self.home / ".launcherPID").exists(), 60), "launcher did not start"

    def stop(self):
        return self.proc.stop(90)

    def drop(self, name, data):
        """An input file (text or bytes), written beside and renamed into data/in."""
        part = self.home / "data/in" / (name + ".tmp")
        part.write_bytes(data) if isinstance(data, bytes) else part.write_text(data)
        part.rename(self.home / "data/in" / name)

    def gone(self, name):
        return not (self.home / "data/in" / name).exists()

    def out(self, name):
        return self.home / "data/out" / name


def system(*watches):
    return "[system test]\nversion = 25\n" + "".join(watches)


def watch(map_name, output, out_type=0, source="../data/in/*.txt", settings="", more=""):
    """A watch of map_name on the files of source, deleted once their run
    succeeded, with the output card given (and its further settings), then
    the cards of `more`."""
    return f"""[watch]
szMapFile = maps/{map_name}.kvb
szComponent = {map_name}
usPriority = 3
{settings}[input]
szSource = {source}
bTrigger = 1
usDelete = 1
[output]
szTarget = {output}
usType = {out_type}
{more}"""


PACK = """map "pack"
input 1 "Orders" file "in.txt"
  delimiter "|"
end
output 1 "Packed" GZIP "-FILE o.gz"
  record $1 + ";" + $2
end
"""


def test_a_gzip_output_card_writes_a_file_gzip_reads_back(tmp_path):
    h = Home(tmp_path, system(watch("pack", "-FILE ../data/out/o.gz", 102)), {"pack.mps": PACK})
    h.start()
    h.drop("a.txt", "order 1|bolts\norder 2|nuts\n")
    assert wait_for(lambda: h.out("o.gz").exists() and h.gone("a.txt"), 60)
    back = subprocess.run(["gzip", "-dc", str(h.out("o.gz"))], capture_output=True, check=True)
    assert back.stdout == b"order 1;bolts\norder 2;nuts\n"
    assert h.stop() == 0


ENRICH = """map "enrich"
input 1 "Orders" file "in.txt"
  delimiter "|"
end
output 1 "Enriched" file "enriched.txt"
  record $1 + "|" + $2 + "|" + dblookup("select name from customers where id = ?", "-DB ../data/shop.db", $1)
end
"""


def shop(home):
    db = sqlite3.connect(home / "data/shop.db")
    db.executescript("create table customers(id integer primary key, name text);"
                     "insert into customers values (1, 'Ann'), (2, 'Bob');"
                     "create table orders(id integer, item text);")
    db.commit()
    db.close()


def test_a_database_lookup_enriches_each_record(tmp_path):
    h = Home(tmp_path, system(watch("enrich", "../data/out/enriched.txt")), {"enrich.mps": ENRICH})
    shop(h.home)
    h.start()
    # A key that reads like SQL is only a value: it finds nothing.
    h.drop("a.txt", "1|bolts\n2|nuts\n1 or 1=1|evil\n")
    assert wait_for(lambda: h.out("enriched.txt").exists() and h.gone("a.txt"), 60)
    assert h.out("enriched.txt").read_text() == "1|bolts|Ann\n2|nuts|Bob\n1 or 1=1|evil|\n"
    db = sqlite3.connect(h.home / "data/shop.db")
    assert db.execute("select count(*) from customers").fetchone() == (2,)
    db.close()
    assert h.stop() == 0


STORE = """map "store"
input 1 "Orders" file "in.txt"
  delimiter "|"
end
output 1 "Stored" file "unused.txt"
  record $1 + "|" + $2
end
"""


def test_an_output_database_card_inserts_its_records_and_keeps_passwords_hidden(tmp_path):
    desc = system(watch("store", "-DB ../data/shop.db -TABLE orders", 5),
                  watch("store", "-DB ../data/shop.db -PWD s3cret -TABLE orders", 5, "../data/in/*.pwd"))
    h = Home(tmp_path, desc, {"store.mps": STORE})
    shop(h.home)
    h.start(ZYR_DEBUG="TRUE")
    h.drop("a.txt", "7|bolts\n8|nuts\n")
    db = sqlite3.connect(h.home / "data/shop.db")
    rows = lambda: db.execute("select id, item from orders order by id").fetchall()
    assert wait_for(lambda: rows() == [(7, "bolts"), (8, "nuts")] and h.gone("a.txt"), 60), rows()
    db.close()
    # A command the database adapter refuses fails its run; the password it
    # holds is shown nowhere.
    h.drop("b.pwd", "9|washers\n")
    log = h.home / "launcher.txt"
    assert wait_for(lambda: log.exists() and "unknown option -PWD" in "".join(
        p.read_text(errors="replace") for p in h.proc.logs()), 60), h.proc.report()
    assert not h.gone("b.pwd")
    assert h.stop() == 0
    shown = [p for p in h.proc.logs() if "s3cret" in p.read_text(errors="replace")]
    assert shown == []


UNPACK = """map "unpack"
input 1 "Arrived" file "in.gz"
end
input 2 "Packed" GZIP "-FILE in.gz"
  delimiter "|"
end
output 1 "Plain" file "out.txt"
  from 2
  record $1 + ";" + $2
end
"""


def test_a_gzip_file_arriving_is_read_through_a_gzip_input_card(tmp_path):
    # The arriving file triggers the run; the GZIP card reads it by the
    # wildcard value of the trigger, by a name relative to the map.  The
    # name goes in double quotes, as the README's recipe has it, so that an
    # arriving name holding a "-" is taken whole.
    desc = system(f"""[watch]
szMapFile = maps/unpack.kvb
szComponent = unpack
usPriority = 3
[input]
szSource = ../data/in/*.gz
bTrigger = 1
usDelete = 1
[input]
szSource = -FILE "../data/in/*.gz"
usType = 102
[output]
szTarget = ../data/out/*.txt
""")
    h = Home(tmp_path, desc, {"unpack.mps": UNPACK})
    h.start()
    h.drop("a.gz", gzip.compress(b"a|1\nb|2\nc|3\n"))
    h.drop("day-2.gz", gzip.compress(b"d|4\n"))
    assert wait_for(lambda: h.out("day-2.txt").exists() and h.gone("a.gz") and h.gone("day-2.gz"), 60), h.proc.report()
    assert h.out("a.txt").read_text() == "a;1\nb;2\nc;3\n"
    assert h.out("day-2.txt").read_text() == "d;4\n"
    # The work files go after the inputs, at the very end of each run.
    work = lambda: sorted(p.name for p in (h.home / "maps").glob("unpack.[IO]*"))
    wait_for(lambda: work() == [], 30)
    assert work() == []
    assert h.stop() == 0


# ---- a failed run and the units of work of its database card ----

BURSTS = """map "bursts"
burst 1
input 1 "Orders" file "in.txt"
  delimiter "|"
  fields 2
end
output 1 "Stored" database "-DB ../data/shop.db -TABLE orders"
  rollback on
  record $1 + "|" + $2
end
"""


@pytest.mark.parametrize("rollback, data, rows, kept, on_failure", [
    # The second record is not valid: the run fails with 8 in its second
    # burst; rollback undoes the first burst's row too.
    (1, "1|bolts\n2|nuts|extra\n", [], True, "Rollback"),
    (1, "1|bolts\n2|nuts\n", [(1, "bolts"), (2, "nuts")], False, "Rollback"),
    # Without rollback each burst's rows are written as they come, and the
    # audit says that they stay.
    (0, "1|bolts\n2|nuts|extra\n", [(1, "bolts")], True, "Commit"),
], ids=["fails-rollback", "succeeds", "fails-no-rollback"])
def test_a_failed_run_rolls_back_its_database_card_as_the_audit_says(tmp_path, rollback, data, rows, kept, on_failure):
    desc = system(watch("bursts", "-DB ../data/shop.db -TABLE orders", 5,
                        settings="bAudit = 1\nnSummaryExecLevel = 1\nnDataSettingsLevel = 1\n",
                        more=f"dwRollback = {rollback}\n"))
    h = Home(tmp_path, desc, {"bursts.mps": BURSTS})
    shop(h.home)
    h.start()
    h.drop("a.txt", data)
    audit = h.home / "maps/bursts.log"
    assert wait_for(lambda: audit.exists() and "</MapAudit>" in audit.read_text(), 60), h.proc.report()
    log = ET.fromstring(audit.read_text())
    assert log.find("ExecutionSummary").get("mapreturn") == ("8" if kept else "0")
    assert log.find("DataSettings/OutputData/Target").get("OnFailure") == on_failure
    assert h.stop() == 0
    db = sqlite3.connect(h.home / "data/shop.db")
    assert db.execute("select id, item from orders order by id").fetchall() == rows
    db.close()
    assert (not h.gone("a.txt")) == kept


def test_database_cards_and_functions_without_a_database_take_the_runs(tmp_path):
    # The first output names the database; the second output card and the
    # lookup name none and take it from the run.
    maps = {"both.mps": 'map "both"\ninput 1 "Orders" file "in.txt"\n  delimiter "|"\nend\n'
                        'output 1 "Stored" database "-DB ../data/shop.db -TABLE orders"\n  record $1 + "|" + $2\nend\n'
                        'output 2 "Noted" database "-TABLE notes"\n  record $2\nend\n'
                        'output 3 "Named" file "named.txt"\n'
                        '  record $1 + "=" + dblookup("select name from customers where id = ?", "", $1)\nend\n'}
    desc = system(watch("both", "-DB ../data/shop.db -TABLE orders", 5,
                        more="[output]\nszTarget = -TABLE notes\nusType = 5\n"
                             "[output]\nszTarget = ../data/out/named.txt\n"))
    h = Home(tmp_path, desc, maps)
    shop(h.home)
    db = sqlite3.connect(h.home / "data/shop.db")
    db.execute("create table notes(item text)")
    db.commit()
    h.start()
    h.drop("a.txt", "1|bolts\n2|nuts\n")
    assert wait_for(lambda: h.out("named.txt").exists() and h.gone("a.txt"), 60), h.proc.report()
    assert h.out("named.txt").read_text() == "1=Ann\n2=Bob\n"
    assert db.execute("select item from notes order by item").fetchall() == [("bolts",), ("nuts",)]
    assert db.execute("select count(*) from orders").fetchone() == (2,)
    db.close()
    assert h.stop() == 0
