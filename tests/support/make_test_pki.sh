#!/bin/sh
# Makes a throw-away certificate authority and server certificates for tests in the
# folder given as the only argument. Nothing made here protects anything: the keys
# live only as long as the test run's temporary folder.
#
#   ca.pem                      the test CA (what the updater is told to trust)
#   good.pem / good.key         127.0.0.1, 127.0.0.2 and localhost, signed by the CA
#   otherhost.pem / .key        signed by the CA for another host name only
#   expired.pem / .key          127.0.0.1, signed by the CA, valid only in 2020
#   selfsigned.pem / .key       127.0.0.1, signed by itself
set -eu
out="$1"
mkdir -p "$out"
cd "$out"
exec >openssl.log 2>&1

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem \
  -days 2 -subj "/CN=Updater Test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"

cat >ca.cnf <<CNF
[ca]
default_ca = test_ca
[test_ca]
database = index.txt
new_certs_dir = .
certificate = ca.pem
private_key = ca.key
serial = serial
default_md = sha256
policy = any
copy_extensions = copy
unique_subject = no
[any]
commonName = supplied
CNF
: >index.txt
echo 1000 >serial

# A key and a signing request: name, subject alternative names.
issue() {
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$1.key" -out "$1.csr" \
    -subj "/CN=$1" -addext "subjectAltName=$2" -addext "extendedKeyUsage=serverAuth"
}

issue good "IP:127.0.0.1,IP:127.0.0.2,DNS:localhost"
openssl ca -batch -config ca.cnf -in good.csr -out good.pem -days 2 -notext
issue otherhost "DNS:updates.example.org"
openssl ca -batch -config ca.cnf -in otherhost.csr -out otherhost.pem -days 2 -notext
issue expired "IP:127.0.0.1,DNS:localhost"
openssl ca -batch -config ca.cnf -in expired.csr -out expired.pem -notext \
  -startdate 20200101000000Z -enddate 20200102000000Z

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout selfsigned.key \
  -out selfsigned.pem -days 2 -subj "/CN=127.0.0.1" -addext "subjectAltName=IP:127.0.0.1,DNS:localhost"
