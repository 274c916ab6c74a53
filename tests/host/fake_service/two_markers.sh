# A first address, then a second one (with a CRLF ending) once the test writes a line into the
# fifo beside this script.
echo "BLS_BACKEND_URL=http://127.0.0.1:9101"
read -r _ < second-marker.fifo
printf 'BLS_BACKEND_URL=http://127.0.0.1:9102\r\n'
while read -r _; do :; done
