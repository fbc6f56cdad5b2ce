"""Start-up of brivak-grpc-server: command line, logging, banner, addresses, health."""

import os
import re
import subprocess
import unittest

import grpc

from harness import (SERVING, Server, free_port, ipv6_loopback_available, port_is_listening,
                     run_to_exit)


class HealthTest(unittest.TestCase):
    def test_overall_status_serving_and_unknown_names_not_found(self):
        for args in ([], ["--auth"]):
            with self.subTest(args=args), Server(args) as srv:
                self.assertEqual(srv.health_check(""), (grpc.StatusCode.OK, SERVING))
                code, _ = srv.health_check("brivak.v1.KvService")
                self.assertEqual(code, grpc.StatusCode.NOT_FOUND)

    def test_unknown_method_is_unimplemented(self):
        with Server() as srv:
            code, _, body, _ = srv.call_raw("/no.such.Service/Method", b"")
            self.assertEqual(code, grpc.StatusCode.UNIMPLEMENTED)
            self.assertIsNone(body)


if __name__ == "__main__":
    unittest.main()
