#!/bin/busybox sh
/bin/busybox --install -s /bin
mkdir -p /proc /dev /disk /memory /new
mount -t proc proc /proc
mount -t devtmpfs dev /dev
for module in $(cat /modules/order); do insmod "/modules/$module"; done
mount -t ext4 -o ro /dev/vda /disk || { echo "no root on /dev/vda"; exit 1; }
mount -t tmpfs memory /memory
mkdir /memory/upper /memory/work
mount -t overlay root -o lowerdir=/disk,upperdir=/memory/upper,workdir=/memory/work /new
ip link set lo up
ip link set eth0 up && ip addr add 10.0.2.15/24 dev eth0 && ip route add default via 10.0.2.2
umount /proc
mount --move /dev /new/dev
exec switch_root /new /sbin/znv-init
