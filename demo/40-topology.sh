# topology plan: the read-only vdev planner. The serials below are made-up
# examples, not disks of this machine; the planner never looks at devices.
show topology plan --disk WD-A1 --disk WD-B2 --disk WD-C3 --disk WD-D4 --disk WD-E5 --disk WD-F6 \
  --topology "mirror 2 | mirror 2" --special "mirror 2"
show topology plan --disk sn-1234 --disk sn-5678 --disk SSD-9 --topology "mirror sn-1234 sn-5678" \
  --cache SSD-9 --json
show topology plan --disk WD-A1
show topology plan --disk WD-A1 --disk WD-B2 --disk WD-C3 --topology "mirror 2"
