"""The guest's side of the door (tools.znv.vm), run by the root's init with
the newest interpreter the root has. A job is a directory job-* holding
command.sh; the host makes it whole under another name and renames it, so
the agent never sees half of one. Everything a job wrote to the shares is
synced before its status appears: the host may stop the VM as soon as it
sees the status."""

import os
import subprocess
import threading
import time

JOBS = "/run/znv-jobs"
# PID and mount namespaces of the job's own: what it leaves running dies with
# its shell, and its /tmp is new and goes with it. The repository is mounted
# at its host path after that, since the host's may lie under /tmp.
ISOLATED = ["unshare", "--pid", "--fork", "--kill-child", "--mount-proc", "sh", "-c"]
ISOLATED += [
    'repo=$(cat /run/znv-jobs/repo) && mount -t tmpfs tmp /tmp && mkdir -p "$repo"'
    ' && mount --bind /run/znv-repo "$repo" && exec sh "$0"'
]


def serve(job: str) -> None:
    # The shares are cached loosely (nothing revalidates): what the guest
    # read before a job is forgotten, so that the job sees what the host
    # changed since, as a VM of its own would.
    with open("/proc/sys/vm/drop_caches", "w") as caches:
        caches.write("3")
    with open(f"{job}/stdout", "wb") as out, open(f"{job}/stderr", "wb") as err:
        shell = subprocess.Popen(
            [*ISOLATED, f"{job}/command.sh"], stdin=subprocess.DEVNULL, stdout=out, stderr=err
        )
        while True:
            try:
                status = shell.wait(timeout=0.2)
                break
            except subprocess.TimeoutExpired:
                if os.path.exists(f"{job}/cancel"):  # its door went away
                    shell.kill()
    os.sync()
    with open(f"{job}/status.new", "w") as handle:
        handle.write(f"{128 - status if status < 0 else status}\n")
    os.rename(f"{job}/status.new", f"{job}/status")


def main() -> None:
    open(f"{JOBS}/started", "w").close()
    seen = set()
    while True:
        for name in os.listdir(JOBS):
            if name.startswith("job-") and name not in seen:
                seen.add(name)
                threading.Thread(target=serve, args=(f"{JOBS}/{name}",)).start()
        time.sleep(0.05)


if __name__ == "__main__":
    main()
