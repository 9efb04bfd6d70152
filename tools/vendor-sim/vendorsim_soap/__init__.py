"""The vendor's four SOAP web services, played on loopback for the tests.

Standard library only, and no code shared with the client: requests are read with a
real XML parser and answered from a scenario file, so a fault that a symmetric
implementation would hide shows up here.
"""
