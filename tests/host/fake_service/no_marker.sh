# Never announces an address.
echo "listening soon"
while read -r _; do :; done
