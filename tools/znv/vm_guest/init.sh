#!/bin/sh
PATH=/usr/sbin:/usr/bin
export PATH
mount -t proc proc /proc
mount -t sysfs sys /sys
mkdir -p /dev/pts /dev/shm /run/znv-jobs /run/znv-repo /root/.cache
mount -t devpts devpts /dev/pts
mount -t tmpfs shm /dev/shm
nine() { mount -t 9p -o "trans=virtio,version=9p2000.L,msize=524288,$3" "$1" "$2"; }
nine jobs /run/znv-jobs cache=none
nine repo /run/znv-repo cache=loose
nine cache /root/.cache cache=loose
for python in /usr/bin/python3.1?; do :; done
"$python" /run/znv-jobs/agent.py
echo o > /proc/sysrq-trigger
