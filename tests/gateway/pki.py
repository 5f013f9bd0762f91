"""Test PKI of the stand-in gateway: a CA, the gateway's server certificate, device certificates.

Everything is RSA 2048 with SHA-256, made with python3-cryptography. Private keys are written with
mode 0600, certificates with 0644. The CA is reused when its files already exist in the directory, so
a gateway restarted on the same work directory keeps trusting the devices it enrolled before.
"""

import datetime
import ipaddress
import os

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

CA_CERT = "ca.crt"
CA_KEY = "ca.key"
SERVER_CERT = "server.crt"
SERVER_KEY = "server.key"

# Names every server certificate carries, so a gateway on loopback is always covered.
DEFAULT_SERVER_NAMES = ("127.0.0.1", "::1", "localhost")

# Devices and the gateway may disagree on the clock by a little; certificates start a bit in the past.
_BACKDATE = datetime.timedelta(minutes=5)


class PKIError(Exception):
    """A CSR or certificate that cannot be used; the text says why."""


def _now():
    return datetime.datetime.now(datetime.timezone.utc)


def new_key():
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


def key_pem(key):
    return key.private_bytes(
        serialization.Encoding.PEM,
        serialization.PrivateFormat.TraditionalOpenSSL,
        serialization.NoEncryption(),
    ).decode()


def cert_pem(cert):
    return cert.public_bytes(serialization.Encoding.PEM).decode()


def _write(path, text, mode):
    # Create with the final mode so a key is never readable by others, not even briefly.
    tmp = path + ".tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
    with os.fdopen(fd, "w") as f:
        f.write(text)
    os.chmod(tmp, mode)
    os.replace(tmp, path)


def _general_name(name):
    try:
        return x509.IPAddress(ipaddress.ip_address(name.strip("[]")))
    except ValueError:
        return x509.DNSName(name)


def _name(common_name, organisation="Orvella"):
    return x509.Name(
        [
            x509.NameAttribute(NameOID.COMMON_NAME, common_name),
            x509.NameAttribute(NameOID.ORGANIZATION_NAME, organisation),
        ]
    )


def create_ca(common_name="Orvella Test CA"):
    key = new_key()
    now = _now()
    cert = (
        x509.CertificateBuilder()
        .subject_name(_name(common_name))
        .issuer_name(_name(common_name))
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - _BACKDATE)
        .not_valid_after(now + datetime.timedelta(days=3650))
        .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
        .add_extension(
            x509.KeyUsage(
                digital_signature=True,
                content_commitment=False,
                key_encipherment=False,
                data_encipherment=False,
                key_agreement=False,
                key_cert_sign=True,
                crl_sign=True,
                encipher_only=False,
                decipher_only=False,
            ),
            critical=True,
        )
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
        .sign(key, hashes.SHA256())
    )
    return key, cert


def _leaf_usage():
    return x509.KeyUsage(
        digital_signature=True,
        content_commitment=False,
        key_encipherment=True,
        data_encipherment=False,
        key_agreement=False,
        key_cert_sign=False,
        crl_sign=False,
        encipher_only=False,
        decipher_only=False,
    )


def _issue(ca_key, ca_cert, subject, public_key, days, usage_oid, names=(), lifetime=None, start=None):
    """lifetime (a timedelta) replaces days and starts the certificate at start (default: now)
    without the usual backdating, so a certificate of minutes lasts exactly that long."""
    now = _now()
    if lifetime is not None:
        not_before = now if start is None else start
        not_after = not_before + lifetime
    else:
        not_before = (now if start is None else start) - _BACKDATE
        not_after = now + datetime.timedelta(days=days)
    builder = (
        x509.CertificateBuilder()
        .subject_name(subject)
        .issuer_name(ca_cert.subject)
        .public_key(public_key)
        .serial_number(x509.random_serial_number())
        .not_valid_before(not_before)
        .not_valid_after(not_after)
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(_leaf_usage(), critical=True)
        .add_extension(x509.ExtendedKeyUsage([usage_oid]), critical=False)
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(public_key), critical=False)
        .add_extension(
            x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()), critical=False
        )
    )
    if names:
        builder = builder.add_extension(
            x509.SubjectAlternativeName([_general_name(n) for n in names]), critical=False
        )
    return builder.sign(ca_key, hashes.SHA256())


def issue_server_cert(ca_key, ca_cert, names, days=825):
    names = list(dict.fromkeys(list(names) + list(DEFAULT_SERVER_NAMES)))
    key = new_key()
    cert = _issue(
        ca_key, ca_cert, _name(names[0]), key.public_key(), days, ExtendedKeyUsageOID.SERVER_AUTH, names
    )
    return key, cert


def issue_self_signed_server_cert(names, days=825):
    """A server certificate that no CA issued, for devices that must accept it anyway."""
    names = list(dict.fromkeys(list(names) + list(DEFAULT_SERVER_NAMES)))
    key = new_key()
    now = _now()
    cert = (
        x509.CertificateBuilder()
        .subject_name(_name(names[0], "Self-signed"))
        .issuer_name(_name(names[0], "Self-signed"))
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - _BACKDATE)
        .not_valid_after(now + datetime.timedelta(days=days))
        .add_extension(
            x509.SubjectAlternativeName([_general_name(n) for n in names]), critical=False
        )
        .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
        .sign(key, hashes.SHA256())
    )
    return key, cert


def sign_csr(ca_key, ca_cert, csr_pem, validity_days=365, lifetime=None):
    """Signs a device CSR as a client certificate; the subject is taken over from the CSR.
    lifetime (a timedelta) overrides validity_days for short-lived certificates."""
    try:
        csr = x509.load_pem_x509_csr(csr_pem.encode() if isinstance(csr_pem, str) else csr_pem)
    except ValueError as e:
        raise PKIError(f"invalid CSR: {e}") from None
    if not csr.is_signature_valid:
        raise PKIError("invalid CSR: signature does not verify")
    days = int(validity_days)
    if days < 1 or days > 3650:
        raise PKIError(f"validityDays out of range: {days}")
    return _issue(
        ca_key, ca_cert, csr.subject, csr.public_key(), days, ExtendedKeyUsageOID.CLIENT_AUTH, lifetime=lifetime
    )


def common_name(cert_or_csr):
    attrs = cert_or_csr.subject.get_attributes_for_oid(NameOID.COMMON_NAME)
    return attrs[0].value if attrs else ""


class TestPKI:
    """The gateway's CA and server certificate kept in one directory.

    server_cert="ca" issues the server certificate from the CA; "self-signed" makes one that the CA
    did not issue (the devices accept it on a local gateway after a warning).
    """

    __test__ = False  # not a test class, despite the name

    def __init__(self, directory, server_names=(), server_cert="ca"):
        self.directory = directory
        os.makedirs(directory, mode=0o755, exist_ok=True)
        self.ca_cert_path = os.path.join(directory, CA_CERT)
        self.ca_key_path = os.path.join(directory, CA_KEY)
        self.server_cert_path = os.path.join(directory, SERVER_CERT)
        self.server_key_path = os.path.join(directory, SERVER_KEY)

        if os.path.exists(self.ca_cert_path) and os.path.exists(self.ca_key_path):
            with open(self.ca_key_path, "rb") as f:
                self.ca_key = serialization.load_pem_private_key(f.read(), password=None)
            with open(self.ca_cert_path, "rb") as f:
                self.ca_cert = x509.load_pem_x509_certificate(f.read())
        else:
            self.ca_key, self.ca_cert = create_ca()
            _write(self.ca_key_path, key_pem(self.ca_key), 0o600)
            _write(self.ca_cert_path, cert_pem(self.ca_cert), 0o644)

        # The server certificate is made afresh each time: the names or the kind may have changed.
        names = [n for n in server_names if n] or list(DEFAULT_SERVER_NAMES)
        if server_cert == "ca":
            key, cert = issue_server_cert(self.ca_key, self.ca_cert, names)
        elif server_cert == "self-signed":
            key, cert = issue_self_signed_server_cert(names)
        else:
            raise ValueError(f"unknown server_cert kind: {server_cert}")
        _write(self.server_key_path, key_pem(key), 0o600)
        _write(self.server_cert_path, cert_pem(cert), 0o644)
        self.server_cert = cert

    @property
    def ca_pem(self):
        return cert_pem(self.ca_cert)

    def sign_csr(self, csr_pem, validity_days=365):
        return cert_pem(sign_csr(self.ca_key, self.ca_cert, csr_pem, validity_days))

    def issue_client_cert(self, device_id, days=365, lifetime=None, start=None):
        """A device identity made here rather than through enrollment: (key PEM, certificate PEM).
        lifetime/start: a certificate of exactly that period (also one that has ended or not begun)."""
        key = new_key()
        subject = x509.Name(
            [
                x509.NameAttribute(NameOID.COMMON_NAME, device_id),
                x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Orvella"),
                x509.NameAttribute(NameOID.COUNTRY_NAME, "DE"),
            ]
        )
        cert = _issue(
            self.ca_key, self.ca_cert, subject, key.public_key(), days, ExtendedKeyUsageOID.CLIENT_AUTH,
            lifetime=lifetime, start=start,
        )
        return key_pem(key), cert_pem(cert)

    def write_device_identity(self, directory, device_id, days=365, lifetime=None, start=None):
        """Writes device.crt, device.key and ca.crt as an enrolled device keeps them."""
        os.makedirs(directory, mode=0o755, exist_ok=True)
        key, cert = self.issue_client_cert(device_id, days, lifetime=lifetime, start=start)
        _write(os.path.join(directory, "device.key"), key, 0o600)
        _write(os.path.join(directory, "device.crt"), cert, 0o644)
        _write(os.path.join(directory, "ca.crt"), self.ca_pem, 0o644)
        return directory
