# The fixed ports of the brokers, in one place: scripts/brokers.sh (the test
# brokers) and scripts/run.sh (the demo) source this file.
#
# Every port lies below 32768, outside Linux's ephemeral range (32768-60999
# by default, /proc/sys/net/ipv4/ip_local_port_range), where the kernel takes
# the source port of every outgoing connection: a listening port in there is
# taken now and then by another program's connection, and the broker cannot
# bind it. A test that needs a broker of its own picks free ports outside
# that range (the test kit's FreePortRange) and passes them through the
# TMX_*_PORT variables that scripts/brokers.sh reads.
# shellcheck shell=bash disable=SC2034  # read by the scripts that source it

# The test brokers (scripts/brokers.sh start, scripts/test.sh).
tmx_test_artemis_port=25672
tmx_test_artemis_tls_port=25671
tmx_test_artemis_mtls_port=25670
tmx_test_artemis_http_port=28161
tmx_test_artemis_ha_primary_port=25772
tmx_test_artemis_ha_backup_port=25773
tmx_test_artemis_ha_primary_core_port=25774
tmx_test_artemis_ha_backup_core_port=25775
tmx_test_rabbitmq_port=25682
tmx_test_rabbitmq_tls_port=25681
tmx_test_rabbitmq_dist_port=25690
tmx_test_epmd_port=25369

# The demo's Artemis (scripts/run.sh), beside the test brokers.
tmx_demo_broker_port=26672
tmx_demo_broker_tls_port=26671
tmx_demo_broker_mtls_port=26670
tmx_demo_broker_console_port=26161
